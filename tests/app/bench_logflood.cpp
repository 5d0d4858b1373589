// Measures what a page's traffic costs the agent's log: the processor time
// per MB of the page's writes with the per-message lines on and with every
// debug line off, and whether the log file still begins with the version and
// the settings after the page's writes and junk messages.
//
//   bench_logflood [MiB written] [junk messages] [agent executable]
//
// The agent runs headless in a child process on free ports, with its log in
// a scratch folder; the port is a pseudo-terminal it lists through
// BOARDLINK_EXTRA_PORTS, whose other end this program reads and counts.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

template<typename Done>
bool waitFor(Done done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// User and system time of `pid`, all its threads, in ms.
double cpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

struct Round
{
    bool ok = false;
    double msPerMB = 0;
    double mbPerS = 0;
    double junkMs = 0; // processor time for all junk messages
    qint64 logBytes = 0;
    qint64 olderBytes = 0;
    bool headIntact = false;
    QString firstLines;
};

class Flood
{
public:
    Flood(QString agent, qint64 bytes, int junk)
        : m_agent(std::move(agent))
        , m_bytes(bytes)
        , m_junk(junk)
    {}
    Round run(const QString &loggingRules);

private:
    bool start(const QString &loggingRules);
    bool openPort();
    // Sends `count` messages from `pool` in turn, never more than a few
    // megabytes ahead of what the socket has written.
    void send(const QStringList &pool, qint64 count);
    QJsonObject request(const QJsonObject &command);

    QString m_agent;
    qint64 m_bytes;
    int m_junk;
    QTemporaryDir m_dir;
    QProcess m_process;
    QWebSocket m_page;
    QJsonObject m_reply;
    int m_master = -1;
    int m_slave = -1;
    QString m_slaveName;
};

bool Flood::start(const QString &loggingRules)
{
    char name[128];
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        return false;
    m_slaveName = QString::fromLocal8Bit(name);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("BOARDLINK_EXTRA_PORTS"), m_slaveName + QStringLiteral("=2341:0043"));
    if (loggingRules.isEmpty())
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
    else
        env.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
    m_process.setProcessEnvironment(env);
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(m_agent,
                    {QStringLiteral("--headless"),
                     QStringLiteral("--event-port"),
                     QStringLiteral("0"),
                     QStringLiteral("--passth-port"),
                     QStringLiteral("0"),
                     QStringLiteral("--page-port"),
                     QStringLiteral("0"),
                     QStringLiteral("--log-file"),
                     m_dir.filePath(QStringLiteral("agent.log"))});
    QByteArray out;
    const QRegularExpression ready(
            QStringLiteral("passthrough channel listening on ws://127.0.0.1:(\\d+)"));
    QRegularExpressionMatch match;
    waitFor(
            [&] {
                out += m_process.readAllStandardOutput();
                match = ready.match(QString::fromUtf8(out));
                return match.hasMatch() || m_process.state() == QProcess::NotRunning;
            },
            20000);
    if (!match.hasMatch())
        return false;
    QObject::connect(&m_page, &QWebSocket::textMessageReceived, [this](const QString &text) {
        m_reply = QJsonDocument::fromJson(text.toUtf8()).object();
    });
    m_page.open(QUrl(QStringLiteral("ws://127.0.0.1:") + match.captured(1)));
    return waitFor([&] { return m_page.state() == QAbstractSocket::ConnectedState; }, 10000);
}

QJsonObject Flood::request(const QJsonObject &command)
{
    m_reply = QJsonObject();
    m_page.sendTextMessage(compact(command));
    waitFor([&] { return !m_reply.isEmpty(); }, 60000);
    return m_reply;
}

bool Flood::openPort()
{
    const QJsonObject reply = request({{"funcKey", "openSerial"},
                                       {"port", m_slaveName},
                                       {"portType", "uno"},
                                       {"baudRate", 115200},
                                       {"id", 1}});
    return reply.value(QStringLiteral("result")).toString() == QLatin1String("ok");
}

void Flood::send(const QStringList &pool, qint64 count)
{
    constexpr qint64 kAhead = 4 * 1024 * 1024;
    for (qint64 i = 0; i < count; ++i) {
        if (m_page.bytesToWrite() > kAhead)
            waitFor([&] { return m_page.bytesToWrite() < kAhead / 2; }, 60000);
        m_page.sendTextMessage(pool.at(int(i % pool.size())));
    }
}

Round Flood::run(const QString &loggingRules)
{
    Round round;
    if (!start(loggingRules) || !openPort()) {
        std::fprintf(stderr, "the agent did not start or open the port\n");
        return round;
    }
    constexpr int kChunk = 16 * 1024;
    QStringList writes;
    QRandomGenerator random(7);
    for (int i = 0; i < 64; ++i) {
        QByteArray chunk(kChunk, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(chunk.data()), kChunk / 4);
        writes.append(compact(
                {{"funcKey", "serialWrite"}, {"data", QString::fromLatin1(chunk.toBase64())}}));
    }
    std::atomic<qint64> received{0};
    std::thread reader([&] {
        char buffer[65536];
        while (received < m_bytes) {
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            received += n;
        }
    });
    const qint64 pid = m_process.processId();
    const double cpu0 = cpuMs(pid);
    QElapsedTimer clock;
    clock.start();
    send(writes, m_bytes / kChunk);
    const bool arrived = waitFor([&] { return received >= m_bytes; }, 600000);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double cpu1 = cpuMs(pid);
    if (!arrived)
        ::close(m_slave); // wakes the reader
    reader.join();
    round.msPerMB = (cpu1 - cpu0) / (double(m_bytes) / 1e6);
    round.mbPerS = double(m_bytes) / 1e6 / seconds;

    send({QStringLiteral("not JSON")}, m_junk);
    const QJsonObject closed = request({{"funcKey", "closeSerial"}, {"port", ""}, {"id", 2}});
    round.junkMs = cpuMs(pid) - cpu1;
    m_page.close();
    ::kill(pid_t(pid), SIGTERM);
    m_process.waitForFinished(30000);

    const QString log = m_dir.filePath(QStringLiteral("agent.log"));
    round.logBytes = QFileInfo(log).size();
    round.olderBytes = QFileInfo(log + QStringLiteral(".1")).size();
    QFile file(log);
    if (file.open(QIODevice::ReadOnly)) {
        QStringList lines;
        for (int i = 0; i < 3 && !file.atEnd(); ++i)
            lines.append(QString::fromUtf8(file.readLine()).trimmed());
        round.firstLines = lines.join(QLatin1Char('\n'));
        // The version and the settings among the first lines.
        round.headIntact = round.firstLines.contains(QStringLiteral(" starting"))
                           && round.firstLines.contains(
                                   QStringLiteral("settings that differ from the defaults:"));
    }
    round.ok = arrived && closed.value(QStringLiteral("result")).toString() == QLatin1String("ok");
    ::close(m_master);
    ::close(m_slave);
    return round;
}

void print(const char *what, const Round &r)
{
    std::printf("%-26s %s %7.2f ms/MB, %6.1f MB/s; junk: %7.1f ms; log %7.1f KiB + older "
                "%7.1f KiB; head of the log: %s\n",
                what,
                r.ok ? "" : "(FAILED)",
                r.msPerMB,
                r.mbPerS,
                r.junkMs,
                double(r.logBytes) / 1024,
                double(r.olderBytes) / 1024,
                r.headIntact ? "version and settings" : "lost");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = args.size() > 1 ? args.at(1).toLongLong() : 256;
    const int junk = args.size() > 2 ? args.at(2).toInt() : 100000;
    const QString agent = args.size() > 3 ? args.at(3) : QStringLiteral(AGENT_EXECUTABLE);
    std::printf("%lld MiB in 16 KiB writes, then %d messages that are not JSON, one page\n",
                static_cast<long long>(mib),
                junk);
    const Round lines = Flood(agent, mib * 1024 * 1024, junk).run(QString());
    print("with the log's lines", lines);
    const Round quiet
            = Flood(agent, mib * 1024 * 1024, junk).run(QStringLiteral("boardlink.*.debug=false"));
    print("with debug lines off", quiet);
    std::printf("logging costs %.2f ms/MB of the page's writes\n", lines.msPerMB - quiet.msPerMB);
    if (!lines.headIntact)
        std::printf("the log file began with:\n%s\n", qPrintable(lines.firstLines));
    return lines.ok && quiet.ok ? 0 : 1;
}
