// Measures the passthrough channel against the bare pseudo-terminal.
//
//   bench_passth [--peer bridge.js] [--freeze seconds] [device-to-page MiB] [page-to-device MiB]
//                [latency samples]
//   bench_passth --memory      only the page -> device memory cases
//
// The agent side (passthWebSocketServer, and the port scanner while the
// figures at rest are taken) runs in a child process of this program, so its
// processor time is its own; this process plays the board on the master side
// of a pseudo-terminal and the page as a WebSocket client. With --peer, the
// same page measures a plain Node bridge (scripts/bench-peer) in the same run.
// The flow-control cases each start an agent of their own, with the default
// settings, so each peak of resident memory is that case's own.

#include "base64.h"
#include "comscan.h"
#include "passthwebsocketserver.h"
#include "portsource.h"
#include "serialcommands.h"
#include "settings.h"
#include "spinuntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QByteArray randomBytes(qint64 size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(int(size), Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

// Processor time of another process, in seconds, read without waking it.
double processCpuSeconds(qint64 pid)
{
    clockid_t clock{};
    timespec now{};
    if (::clock_getcpuclockid(pid_t(pid), &clock) != 0 || ::clock_gettime(clock, &now) != 0)
        return 0;
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Every time a thread of the process went off the processor, summed over its
// threads: each wait that ends costs one, so at rest it counts the wake-ups.
qint64 contextSwitches(qint64 pid)
{
    qint64 total = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks + QLatin1Char('/') + task + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:")
                || line.startsWith("nonvoluntary_ctxt_switches:"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return total;
}

// Gives up when the line stays full for `stuckMs`: nobody reads the other end.
bool writeAll(int fd, const char *data, qint64 size, int stuckMs = 10000)
{
    while (size > 0) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, stuckMs) != 1)
            return false;
        const ssize_t n = ::write(fd, data, size_t(std::min<qint64>(size, 65536)));
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool readExactly(int fd, char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size_t(std::min<qint64>(size, 65536)));
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// As readExactly, but gives up when nothing arrives for `timeoutMs`.
bool readExactlyWithin(int fd, char *data, qint64 size, int timeoutMs)
{
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0)
            return false;
        const ssize_t n = ::read(fd, data, size_t(size));
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

struct Pty
{
    int master = -1;
    int slave = -1;
    QString name;

    Pty()
    {
        char path[128] = {};
        if (::openpty(&master, &slave, path, nullptr, nullptr) != 0)
            return;
        name = QString::fromLocal8Bit(path);
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
    }
    ~Pty()
    {
        ::close(master);
        ::close(slave);
    }
};

struct Figures
{
    double toPageMBs = 0;
    double toDeviceMBs = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double writeMedianMs = 0;
    double writeP99Ms = 0;
    double cpuMsPerMBIn = 0;
    double cpuMsPerMBOut = 0;
    double idleCpuMsPerS = 0;
    // The page's own processor time over the wall time of each direction:
    // near 1, the page and not the bridge would set the pace.
    double clientShareIn = 0;
    double clientShareOut = 0;
    bool intact = true;
};

// The agent at rest over one window: processor time and wake-ups per second.
struct Rest
{
    const char *what;
    double cpuMsPerS = 0;
    double wakeUpsPerS = 0;
};

void percentiles(std::vector<double> samples, double *medianMs, double *p99Ms)
{
    std::sort(samples.begin(), samples.end());
    *medianMs = samples[samples.size() / 2] * 1e3;
    *p99Ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e3;
}

void latencyStats(std::vector<double> samples, Figures &figures)
{
    percentiles(std::move(samples), &figures.medianMs, &figures.p99Ms);
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Further pages that each hold one silent port, as open as the bench's own.
class SilentPages
{
public:
    bool open(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            m_ptys.push_back(std::make_unique<Pty>());
            auto page = std::make_unique<QWebSocket>();
            bool ok = false;
            QEventLoop loop;
            QObject::connect(page.get(), &QWebSocket::connected, [&, socket = page.get()] {
                const QJsonObject open = openCommand(m_ptys.back()->name, "bench", 115200, 100 + i);
                socket->sendTextMessage(
                        QString::fromUtf8(QJsonDocument(open).toJson(QJsonDocument::Compact)));
            });
            QObject::connect(
                    page.get(), &QWebSocket::textMessageReceived, [&](const QString &text) {
                        ok = QJsonDocument::fromJson(text.toUtf8())
                                     .object()
                                     .value("result")
                                     .toString()
                             == QLatin1String("ok");
                        loop.quit();
                    });
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            page->open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
            loop.exec();
            if (!ok)
                return false;
            m_pages.push_back(std::move(page));
        }
        return true;
    }
    // Leaving closes each page's port in the agent.
    void close()
    {
        for (const auto &page : m_pages)
            page->close();
        pause(200 * int(m_pages.size()) + 200);
        m_pages.clear();
        m_ptys.clear();
    }

private:
    std::vector<std::unique_ptr<Pty>> m_ptys;
    std::vector<std::unique_ptr<QWebSocket>> m_pages;
};

// Resident memory of process `pid` in MiB: "VmRSS" now, or "VmHWM", its peak.
double residentMiB(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
}

// The agent under the bench (this program with --agent), or with `program`
// set another bridge that prints "port N" when it listens.
QProcess *
startBridge(quint16 *port, const QString &program = QString(), const QStringList &args = {})
{
    auto agent = new QProcess; // its standard error says when it drops a page
    if (program.isEmpty())
        agent->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--agent")});
    else
        agent->start(program, args);
    QByteArray line;
    while (!line.endsWith('\n') && agent->waitForReadyRead(10000))
        line += agent->readAll();
    *port = quint16(line.mid(5).trimmed().toUInt());
    return agent;
}

// ---- the agent: a passthrough server on a free loopback port ----

// The agent opens only the ports it lists; the driver makes its
// pseudo-terminals after the agent starts, so it lists every one there is.
class PseudoTerminals : public PortSource
{
public:
    QList<PortInfo> ports() const override
    {
        QList<PortInfo> ports;
        const QDir folder(QStringLiteral("/dev/pts"));
        for (const QString &name : folder.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            const QString path = folder.filePath(name);
            ports.append(PortInfo{path, path, 0, 0});
        }
        return ports;
    }
};

int runAgent(QCoreApplication &app)
{
    // The per-write log line is the agent's own diagnostics, not part of the
    // path; only a dropped page is worth seeing here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
        if (message.startsWith(QLatin1String("passth connection dropped")))
            std::fprintf(stderr, "agent: %s\n", qPrintable(message));
    });
    // The default settings: flow control holds a device that outruns the
    // page instead of dropping the page.
    PortSource::setInstance(std::make_shared<PseudoTerminals>());
    Settings settings;
    settings.listenAddresses = {QHostAddress(QHostAddress::LocalHost)};
    settings.passthPort = 0;
    passthWebSocketServer server(settings);
    std::printf("port %d\n", server.serverPort());
    std::fflush(stdout);
    // "scan on" / "scan off" start and end the port scanner as the agent's
    // button does; every line is answered with the processor time so far.
    std::unique_ptr<comScan> scanner;
    const auto endScanner = [&] {
        if (!scanner)
            return;
        scanner->stop();
        scanner->wait();
        scanner.reset();
    };
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char line[64];
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line);
        if (n <= 0) {
            endScanner();
            app.quit();
            return;
        }
        const QByteArray command = QByteArray(line, int(n)).trimmed();
        if (command == "scan on" && !scanner) {
            scanner = std::make_unique<comScan>();
            scanner->start();
        } else if (command == "scan off") {
            endScanner();
        }
        std::printf("cpu %.6f\n", cpuSeconds(RUSAGE_SELF));
        std::fflush(stdout);
    });
    return app.exec();
}

// ---- the driver ----

class Driver
{
public:
    explicit Driver(QProcess &agent)
        : m_agent(agent)
    {}
    // The bridge's processor time so far, all its threads, in seconds.
    double bridgeCpu() const { return processCpuSeconds(m_agent.processId()); }
    bool connected() const { return m_page.state() == QAbstractSocket::ConnectedState; }
    qint64 received() const { return m_received; }
    bool intact() const { return m_intact; }
    // Expects `expected` from the device from here on.
    void expect(QByteArray expected)
    {
        m_expected = std::move(expected);
        m_received = 0;
        m_intact = true;
    }
    // Sends `data` as "serialWrite" messages of 16 KiB.
    void sendWrites(const QByteArray &data);
    // Sends `size` bytes (a multiple of 16 KiB) of streamByte() as "serialWrite"
    // messages, never more than a few MiB ahead of the socket, so
    // a stream of any length costs this process next to nothing; every pass
    // calls `each`. False if the page's connection went.
    // With `bytesPerSecond` set, at that pace.
    template<typename Each>
    bool streamWrites(qint64 size, Each each, double bytesPerSecond = 0);
    // Waits until `done` holds, processing events; false after `timeoutMs`.
    template<typename Done>
    bool spinUntil(Done done, int timeoutMs = 120000);

    bool connectPage(quint16 port, const QString &portName);
    double agentCpu(const char *command = "cpu");
    // Processor time and wake-ups of the agent while nobody sends anything.
    Rest rest(const char *what, int seconds = 3);
    void deviceToPage(int master, qint64 size, Figures &figures);
    void latency(int master, int samples, Figures &figures);
    void writeLatency(int master, int samples, Figures &figures);
    void idle(Figures &figures);
    void pageToDevice(int master, qint64 size, Figures &figures);
    QString lastReply() const
    {
        return QString::fromUtf8(QJsonDocument(m_lastReply).toJson(QJsonDocument::Compact));
    }

private:
    QProcess &m_agent;
    QWebSocket m_page;
    QByteArray m_expected;
    qint64 m_received = 0;
    bool m_intact = true;
    QJsonObject m_lastReply;
};

template<typename Done>
bool Driver::spinUntil(Done done, int timeoutMs)
{
    const auto gone = [this] { return m_page.state() != QAbstractSocket::ConnectedState; };
    return ::spinUntil([&] { return done() || gone(); }, timeoutMs) && done();
}

bool Driver::connectPage(quint16 port, const QString &portName)
{
    QObject::connect(&m_page, &QWebSocket::textMessageReceived, [this](const QString &text) {
        // The page takes the data's Base64 straight from the text (it holds
        // no quote), so that the page is not what sets the pace.
        static const QString dataKey = QStringLiteral("\"serialData\"");
        static const QString messageKey = QStringLiteral("\"message\"");
        const int start = text.contains(dataKey) ? text.indexOf(messageKey) : -1;
        const int open = start < 0 ? -1 : text.indexOf(QLatin1Char('"'), start + messageKey.size());
        const int close = open < 0 ? -1 : text.indexOf(QLatin1Char('"'), open + 1);
        if (close < 0) {
            m_lastReply = QJsonDocument::fromJson(text.toUtf8()).object();
            return;
        }
        const QByteArray bytes
                = Base64::decode(QStringView(text).mid(open + 1, close - open - 1).toLatin1());
        if (m_received + bytes.size() > m_expected.size()
            || std::memcmp(
                       m_expected.constData() + m_received, bytes.constData(), size_t(bytes.size()))
                       != 0)
            m_intact = false;
        m_received += bytes.size();
    });
    m_page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    if (!::spinUntil([&] { return m_page.state() == QAbstractSocket::ConnectedState; }, 10000)) {
        std::fprintf(stderr, "no connection: %s\n", qPrintable(m_page.errorString()));
        return false;
    }
    const QJsonObject open = openCommand(portName, "bench", 115200, 1);
    m_page.sendTextMessage(QString::fromUtf8(QJsonDocument(open).toJson(QJsonDocument::Compact)));
    return spinUntil([&] { return !m_lastReply.isEmpty(); }, 10000)
           && m_lastReply.value(QStringLiteral("result")).toString() == QLatin1String("ok");
}

double Driver::agentCpu(const char *command)
{
    m_agent.write(QByteArray(command) + '\n');
    QByteArray line;
    while (!line.endsWith('\n') && m_agent.waitForReadyRead(10000))
        line += m_agent.readAll();
    return line.mid(4).trimmed().toDouble();
}

Rest Driver::rest(const char *what, int seconds)
{
    pause(300); // lets the last command's work settle before the window opens
    const qint64 pid = m_agent.processId();
    const double cpu0 = processCpuSeconds(pid);
    const qint64 switches0 = contextSwitches(pid);
    const auto t0 = Clock::now();
    pause(seconds * 1000); // this process sits still too, so nothing reaches the agent
    const double elapsed = ::seconds(Clock::now() - t0);
    Rest figures{what};
    figures.cpuMsPerS = (processCpuSeconds(pid) - cpu0) * 1e3 / elapsed;
    figures.wakeUpsPerS = double(contextSwitches(pid) - switches0) / elapsed;
    return figures;
}

void Driver::deviceToPage(int master, qint64 size, Figures &figures)
{
    expect(randomBytes(size, 1));
    const double cpu0 = bridgeCpu();
    const double client0 = cpuSeconds(RUSAGE_THREAD);
    const auto t0 = Clock::now();
    std::thread writer([&] { writeAll(master, m_expected.constData(), size); });
    const bool done = spinUntil([&] { return m_received >= size; });
    const auto t1 = Clock::now();
    writer.join();
    const double cpu1 = bridgeCpu();
    figures.toPageMBs = double(size) / 1e6 / seconds(t1 - t0);
    figures.cpuMsPerMBIn = (cpu1 - cpu0) * 1e3 / (double(size) / 1e6);
    figures.clientShareIn = (cpuSeconds(RUSAGE_THREAD) - client0) / seconds(t1 - t0);
    figures.intact = figures.intact && done && m_intact && m_received == size;
}

void Driver::latency(int master, int samples, Figures &figures)
{
    std::vector<double> times;
    for (int i = -100; i < samples; ++i) { // the first hundred warm up
        QByteArray chunk(16, char('a' + (i & 15)));
        m_expected = chunk;
        m_received = 0;
        m_intact = true;
        const auto t0 = Clock::now();
        writeAll(master, chunk.constData(), chunk.size());
        const bool done = spinUntil([&] { return m_received >= 16; }, 10000);
        const auto t1 = Clock::now();
        figures.intact = figures.intact && done && m_intact;
        if (i >= 0)
            times.push_back(seconds(t1 - t0));
    }
    latencyStats(times, figures);
}

// A 16-byte "serialWrite" from the page until the device has all of it.
void Driver::writeLatency(int master, int samples, Figures &figures)
{
    std::vector<double> times;
    for (int i = -100; i < samples; ++i) {
        const QByteArray chunk(16, char('A' + (i & 15)));
        const QJsonObject write{{"funcKey", "serialWrite"},
                                {"data", QString::fromLatin1(chunk.toBase64())}};
        const QString text = QString::fromUtf8(QJsonDocument(write).toJson(QJsonDocument::Compact));
        char got[16];
        const auto t0 = Clock::now();
        m_page.sendTextMessage(text);
        m_page.flush();
        const bool complete = readExactlyWithin(master, got, sizeof got, 10000);
        const auto t1 = Clock::now();
        figures.intact = figures.intact && complete && std::memcmp(chunk.constData(), got, 16) == 0;
        if (!complete)
            return;
        if (i >= 0)
            times.push_back(seconds(t1 - t0));
    }
    percentiles(times, &figures.writeMedianMs, &figures.writeP99Ms);
}

void Driver::idle(Figures &figures)
{
    const double cpu0 = bridgeCpu();
    const auto t0 = Clock::now();
    spinUntil([&] { return Clock::now() - t0 > std::chrono::seconds(2); });
    const double cpu1 = bridgeCpu();
    figures.idleCpuMsPerS = (cpu1 - cpu0) * 1e3 / seconds(Clock::now() - t0);
}

QStringList writeMessages(const QByteArray &data)
{
    constexpr int kChunk = 16 * 1024;
    QStringList messages;
    for (qint64 offset = 0; offset < data.size(); offset += kChunk) {
        const QJsonObject write{
                {"funcKey", "serialWrite"},
                {"data", QString::fromLatin1(data.mid(int(offset), kChunk).toBase64())}};
        messages.append(QString::fromUtf8(QJsonDocument(write).toJson(QJsonDocument::Compact)));
    }
    return messages;
}

void Driver::sendWrites(const QByteArray &data)
{
    for (const QString &message : writeMessages(data))
        m_page.sendTextMessage(message);
}

// The page's stream: 16 KiB messages, made once, in a cycle of a prime
// number of them, whose bytes differ at every position of the cycle, so a
// lost, doubled or moved byte or message shows without keeping the stream.
constexpr int kStreamChunk = 16 * 1024;
constexpr int kStreamCycle = 61;

char streamByte(qint64 at)
{
    const quint64 x = quint64(at % (qint64(kStreamChunk) * kStreamCycle)) * 0x9E3779B97F4A7C15ull;
    return char((x >> 56) ^ (x >> 29));
}

const QStringList &streamMessages()
{
    static const QStringList messages = [] {
        QStringList made;
        for (int m = 0; m < kStreamCycle; ++m) {
            QByteArray chunk(kStreamChunk, Qt::Uninitialized);
            for (int i = 0; i < kStreamChunk; ++i)
                chunk[i] = streamByte(qint64(m) * kStreamChunk + i);
            const QJsonObject write{{"funcKey", "serialWrite"},
                                    {"data", QString::fromLatin1(chunk.toBase64())}};
            made.append(QString::fromUtf8(QJsonDocument(write).toJson(QJsonDocument::Compact)));
        }
        return made;
    }();
    return messages;
}

template<typename Each>
bool Driver::streamWrites(qint64 size, Each each, double bytesPerSecond)
{
    constexpr qint64 kAhead = 4 << 20;
    const QStringList &messages = streamMessages();
    const auto t0 = Clock::now();
    for (qint64 offset = 0; offset < size; offset += kStreamChunk) {
        const bool room = spinUntil(
                [&] {
                    each();
                    return m_page.bytesToWrite() < kAhead
                           && (bytesPerSecond <= 0
                               || double(offset) <= seconds(Clock::now() - t0) * bytesPerSecond);
                },
                600000);
        if (!room)
            return false;
        m_page.sendTextMessage(messages.at(int(offset / kStreamChunk % kStreamCycle)));
    }
    return true;
}

// Reads `size` bytes of streamByte() from `fd`; false at the first wrong
// byte or when nothing arrives for `timeoutMs`.
bool readStream(int fd, qint64 size, int timeoutMs)
{
    std::vector<char> buffer(65536);
    for (qint64 at = 0; at < size;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0)
            return false;
        const ssize_t n = ::read(fd, buffer.data(), size_t(std::min<qint64>(size - at, 65536)));
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i, ++at) {
            if (buffer[size_t(i)] != streamByte(at))
                return false;
        }
    }
    return true;
}

void Driver::pageToDevice(int master, qint64 size, Figures &figures)
{
    const QByteArray data = randomBytes(size, 2);
    const QStringList messages = writeMessages(data);
    std::atomic<bool> arrived{false};
    bool intact = false;
    Clock::time_point t1;
    const double cpu0 = bridgeCpu();
    const double client0 = cpuSeconds(RUSAGE_THREAD);
    const auto t0 = Clock::now();
    std::thread reader([&] {
        QByteArray got(int(size), Qt::Uninitialized);
        const bool complete = readExactly(master, got.data(), size);
        t1 = Clock::now();
        intact = complete && got == data;
        arrived = true;
    });
    for (const QString &message : qAsConst(messages))
        m_page.sendTextMessage(message);
    const bool done = spinUntil([&] { return arrived.load(); });
    const double client1 = cpuSeconds(RUSAGE_THREAD);
    reader.join();
    const double cpu1 = bridgeCpu();
    figures.toDeviceMBs = double(size) / 1e6 / seconds(t1 - t0);
    figures.cpuMsPerMBOut = (cpu1 - cpu0) * 1e3 / (double(size) / 1e6);
    figures.clientShareOut = (client1 - client0) / seconds(t1 - t0);
    figures.intact = figures.intact && done && intact;
}

// The same three measurements with this process reading and writing the
// slave side itself; processor time is that of the reading thread.
// 16-byte writes on `from`, each read back whole on `to`; false if any byte differs.
bool directLatency(int from, int to, int samples, double *medianMs, double *p99Ms)
{
    std::vector<double> times;
    bool intact = true;
    char chunk[16];
    for (int i = -100; i < samples; ++i) { // the first hundred warm up
        std::memset(chunk, 'a' + (i & 15), sizeof chunk);
        char got[16];
        const auto t0 = Clock::now();
        writeAll(from, chunk, sizeof chunk);
        const bool complete = readExactly(to, got, sizeof got);
        const auto t1 = Clock::now();
        intact = intact && complete && std::memcmp(chunk, got, sizeof got) == 0;
        if (i >= 0)
            times.push_back(seconds(t1 - t0));
    }
    percentiles(times, medianMs, p99Ms);
    return intact;
}

Figures direct(qint64 inSize, qint64 outSize, int samples)
{
    Figures figures;
    {
        Pty pty;
        const QByteArray data = randomBytes(inSize, 1);
        QByteArray got(int(inSize), Qt::Uninitialized);
        const auto t0 = Clock::now();
        std::thread writer([&] { writeAll(pty.master, data.constData(), inSize); });
        const double cpu0 = cpuSeconds(RUSAGE_THREAD);
        const bool complete = readExactly(pty.slave, got.data(), inSize);
        const double cpu1 = cpuSeconds(RUSAGE_THREAD);
        const auto t1 = Clock::now();
        writer.join();
        figures.toPageMBs = double(inSize) / 1e6 / seconds(t1 - t0);
        figures.cpuMsPerMBIn = (cpu1 - cpu0) * 1e3 / (double(inSize) / 1e6);
        figures.intact = complete && got == data;
    }
    {
        Pty pty;
        // Device to reader, then reader to device.
        figures.intact
                = directLatency(pty.master, pty.slave, samples, &figures.medianMs, &figures.p99Ms)
                  && figures.intact;
        figures.intact = directLatency(pty.slave,
                                       pty.master,
                                       samples,
                                       &figures.writeMedianMs,
                                       &figures.writeP99Ms)
                         && figures.intact;
    }
    {
        Pty pty;
        const QByteArray data = randomBytes(outSize, 2);
        QByteArray got(int(outSize), Qt::Uninitialized);
        const auto t0 = Clock::now();
        std::thread writer([&] { writeAll(pty.slave, data.constData(), outSize); });
        const double cpu0 = cpuSeconds(RUSAGE_THREAD);
        const bool complete = readExactly(pty.master, got.data(), outSize);
        const double cpu1 = cpuSeconds(RUSAGE_THREAD);
        const auto t1 = Clock::now();
        writer.join();
        figures.toDeviceMBs = double(outSize) / 1e6 / seconds(t1 - t0);
        figures.cpuMsPerMBOut = (cpu1 - cpu0) * 1e3 / (double(outSize) / 1e6);
        figures.intact = figures.intact && complete && got == data;
    }
    return figures;
}

void print(const Figures &agent, const Figures &bare)
{
    const auto row = [](const char *what, double a, double b, const char *format) {
        char line[160];
        std::snprintf(line, sizeof line, format, what, a, b);
        std::printf("%s\n", line);
    };
    std::printf("%-42s %14s %14s\n", "", "passthrough", "pty directly");
    row("device -> page (MB/s)", agent.toPageMBs, bare.toPageMBs, "%-42s %14.1f %14.1f");
    row("page -> device (MB/s)", agent.toDeviceMBs, bare.toDeviceMBs, "%-42s %14.1f %14.1f");
    row("16-byte latency dev -> page, median (ms)",
        agent.medianMs,
        bare.medianMs,
        "%-42s %14.3f %14.3f");
    row("16-byte latency dev -> page, p99 (ms)", agent.p99Ms, bare.p99Ms, "%-42s %14.3f %14.3f");
    row("16-byte latency page -> dev, median (ms)",
        agent.writeMedianMs,
        bare.writeMedianMs,
        "%-42s %14.3f %14.3f");
    row("16-byte latency page -> dev, p99 (ms)",
        agent.writeP99Ms,
        bare.writeP99Ms,
        "%-42s %14.3f %14.3f");
    row("CPU per MB, device -> page (ms)",
        agent.cpuMsPerMBIn,
        bare.cpuMsPerMBIn,
        "%-42s %14.2f %14.2f");
    row("CPU per MB, page -> device (ms)",
        agent.cpuMsPerMBOut,
        bare.cpuMsPerMBOut,
        "%-42s %14.2f %14.2f");
    std::printf(
            "%-42s %14.2f %14s\n", "CPU while an open port idles (ms/s)", agent.idleCpuMsPerS, "-");
    std::printf(
            "%-42s %14.2f %14s\n", "page's CPU share, device -> page", agent.clientShareIn, "-");
    std::printf(
            "%-42s %14.2f %14s\n", "page's CPU share, page -> device", agent.clientShareOut, "-");
    std::printf("%-42s %14s %14s\n",
                "all bytes intact",
                agent.intact ? "yes" : "NO",
                bare.intact ? "yes" : "NO");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The agent and the Node bridge, each moving the same bytes for the same
// page, in alternate rounds; the figures are the medians.
struct Versus
{
    Figures agent;
    Figures peer;
};

void printVersus(const Versus &v, qint64 inSize, qint64 outSize, int rounds)
{
    std::printf("\nagent and a plain Node bridge (ws + serialport), the same page, %lld MiB in and "
                "%lld MiB out, median of %d rounds\n",
                inSize >> 20,
                outSize >> 20,
                rounds);
    std::printf("%-42s %14s %14s %14s\n", "", "agent", "Node bridge", "agent/bridge");
    const auto row = [](const char *what, double a, double b, bool higherIsBetter) {
        std::printf("%-42s %14.2f %14.2f %13.2fx\n",
                    what,
                    a,
                    b,
                    higherIsBetter ? (b > 0 ? a / b : 0) : (a > 0 ? b / a : 0));
    };
    row("device -> page (MB/s)", v.agent.toPageMBs, v.peer.toPageMBs, true);
    row("page -> device (MB/s)", v.agent.toDeviceMBs, v.peer.toDeviceMBs, true);
    row("CPU per MB, device -> page (ms)", v.agent.cpuMsPerMBIn, v.peer.cpuMsPerMBIn, false);
    row("CPU per MB, page -> device (ms)", v.agent.cpuMsPerMBOut, v.peer.cpuMsPerMBOut, false);
    std::printf("%-42s %14.2f %14.2f\n",
                "page's CPU share, device -> page",
                v.agent.clientShareIn,
                v.peer.clientShareIn);
    std::printf("%-42s %14.2f %14.2f\n",
                "page's CPU share, page -> device",
                v.agent.clientShareOut,
                v.peer.clientShareOut);
    std::printf("%-42s %14s %14s\n",
                "all bytes intact",
                v.agent.intact ? "yes" : "NO",
                v.peer.intact ? "yes" : "NO");
    std::printf("(for the bridge ratio: higher is better for MB/s, and shown as bridge/agent for "
                "CPU)\n");
}

void printRest(const std::vector<Rest> &rows)
{
    std::printf("\n%-42s %14s %14s\n", "agent at rest", "CPU (ms/s)", "wake-ups/s");
    for (const Rest &row : rows)
        std::printf("%-42s %14.2f %14.1f\n", row.what, row.cpuMsPerS, row.wakeUpsPerS);
    if (rows.size() == 4) { // eight ports beside the passthrough alone, both without the scanner
        std::printf("%-42s %14.3f %14.2f\n",
                    "each open silent port adds (of eight)",
                    (rows[3].cpuMsPerS - rows[0].cpuMsPerS) / 8,
                    (rows[3].wakeUpsPerS - rows[0].wakeUpsPerS) / 8);
    }
}

bool measureRound(QProcess &bridge, quint16 port, qint64 inSize, qint64 outSize, Figures &figures)
{
    Pty pty;
    Driver driver(bridge);
    if (!driver.connectPage(port, pty.name))
        return false;
    driver.deviceToPage(pty.master, inSize, figures);
    driver.pageToDevice(pty.master, outSize, figures);
    return true;
}

Figures medianOf(const std::vector<Figures> &rounds)
{
    const auto pick = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures &f : rounds)
            values.push_back(f.*field);
        return median(values);
    };
    Figures m;
    m.toPageMBs = pick(&Figures::toPageMBs);
    m.toDeviceMBs = pick(&Figures::toDeviceMBs);
    m.cpuMsPerMBIn = pick(&Figures::cpuMsPerMBIn);
    m.cpuMsPerMBOut = pick(&Figures::cpuMsPerMBOut);
    m.clientShareIn = pick(&Figures::clientShareIn);
    m.clientShareOut = pick(&Figures::clientShareOut);
    m.intact = !rounds.empty();
    for (const Figures &f : rounds)
        m.intact = m.intact && f.intact;
    return m;
}

// One page on one pseudo-terminal, against an agent of its own with the
// default settings.
class FlowRig
{
public:
    FlowRig()
        : m_agent(startBridge(&m_port))
        , driver(*m_agent)
    {
        m_ok = m_port && driver.connectPage(m_port, pty.name);
        pause(300);
        idleMiB = residentMiB(m_agent->processId(), "VmRSS");
    }
    ~FlowRig()
    {
        m_agent->closeWriteChannel();
        m_agent->waitForFinished(10000);
    }
    bool ok() const { return m_ok; }
    double peakMiB() const { return residentMiB(m_agent->processId(), "VmHWM"); }
    double nowMiB() const { return residentMiB(m_agent->processId(), "VmRSS"); }
    // Whether the agent gave up on the page, or the page saw its connection go.
    bool dropped()
    {
        m_log += m_agent->readAllStandardError();
        return m_log.contains("passth connection dropped") || !driver.connected();
    }

    Pty pty;

private:
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_agent;
    bool m_ok = false;
    QByteArray m_log;

public:
    Driver driver;
    double idleMiB = 0;
};

struct FlowCase
{
    QString what;
    double MBs = -1;
    double idleMiB = 0;
    double peakMiB = 0;
    bool intact = false;
    bool dropped = true;
};

// The device writes as fast as the line takes it; the page reads at its own pace.
FlowCase pageAtItsPace(qint64 size)
{
    FlowCase c{QStringLiteral("%1 MiB read at the page's own pace").arg(size >> 20)};
    FlowRig rig;
    if (!rig.ok())
        return c;
    Figures figures;
    rig.driver.deviceToPage(rig.pty.master, size, figures);
    c.MBs = figures.toPageMBs;
    c.intact = figures.intact;
    c.dropped = rig.dropped();
    c.idleMiB = rig.idleMiB;
    c.peakMiB = rig.peakMiB();
    return c;
}

// The page takes nothing for `seconds` (its thread does not run, as in a
// frozen tab) while the device writes at full speed, then reads everything.
FlowCase frozenPage(int seconds, qint64 size)
{
    FlowCase c{QStringLiteral("page frozen %1 s, then %2 MiB read").arg(seconds).arg(size >> 20)};
    FlowRig rig;
    if (!rig.ok())
        return c;
    const QByteArray data = randomBytes(size, 5);
    rig.driver.expect(data);
    // A page given up on leaves the line full for good: the writer must not
    // block in a write, only in its wait, which ends.
    ::fcntl(rig.pty.master, F_SETFL, ::fcntl(rig.pty.master, F_GETFL) | O_NONBLOCK);
    std::thread writer(
            [&] { writeAll(rig.pty.master, data.constData(), size, (seconds + 60) * 1000); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double frozenPeak = rig.peakMiB();
    const bool done = rig.driver.spinUntil([&] { return rig.driver.received() >= size; });
    writer.join();
    c.intact = done && rig.driver.intact() && rig.driver.received() == size;
    c.dropped = rig.dropped();
    c.idleMiB = rig.idleMiB;
    c.peakMiB = std::max(frozenPeak, rig.peakMiB());
    return c;
}

// The page writes `size` at once; the device reads nothing for `seconds`,
// then everything.
FlowCase undrainedDevice(int seconds, qint64 size)
{
    FlowCase c{QStringLiteral("%1 MiB written, device deaf %2 s").arg(size >> 20).arg(seconds)};
    FlowRig rig;
    if (!rig.ok())
        return c;
    const QByteArray data = randomBytes(size, 6);
    std::atomic<bool> arrived{false};
    bool intact = false;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        QByteArray got(int(size), Qt::Uninitialized);
        intact = readExactlyWithin(rig.pty.master, got.data(), size, 30000) && got == data;
        arrived = true;
    });
    rig.driver.sendWrites(data);
    const bool done = rig.driver.spinUntil([&] { return arrived.load(); }, (seconds + 120) * 1000);
    reader.join();
    c.intact = done && intact;
    c.dropped = rig.dropped();
    c.idleMiB = rig.idleMiB;
    c.peakMiB = rig.peakMiB();
    return c;
}

// Resident memory of the agent around a page's stream to the device, in MiB.
struct MemoryCase
{
    QString what;
    double idleMiB = 0;
    double deafMiB = 0; // the most seen while the device read nothing
    double peakMiB = 0;
    double afterMiB = 0; // 5 s after the last byte reached the device
    bool intact = false;
    bool dropped = true;
};

// The agent's resident memory once `ms` have passed with nothing to do.
double settledMiB(FlowRig &rig, int ms)
{
    pause(ms);
    return rig.nowMiB();
}

// The page writes `size` as fast as it may; the device reads nothing for
// `seconds`, then all of it at full speed.
MemoryCase deafThenDrained(int seconds, qint64 size)
{
    MemoryCase c{QStringLiteral("%1 MiB written, device deaf %2 s, then reads")
                         .arg(size >> 20)
                         .arg(seconds)};
    FlowRig rig;
    if (!rig.ok())
        return c;
    c.idleMiB = rig.idleMiB;
    std::atomic<bool> deaf{true};
    std::atomic<bool> arrived{false};
    bool intact = false;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        deaf = false;
        intact = readStream(rig.pty.master, size, 30000);
        arrived = true;
    });
    const auto watch = [&] {
        if (deaf)
            c.deafMiB = std::max(c.deafMiB, rig.nowMiB());
    };
    const bool sent = rig.driver.streamWrites(size, watch);
    const bool done
            = sent && rig.driver.spinUntil([&] { return arrived.load(); }, (seconds + 120) * 1000);
    reader.join();
    c.intact = done && intact;
    c.peakMiB = rig.peakMiB();
    c.afterMiB = settledMiB(rig, 5000);
    c.dropped = rig.dropped();
    return c;
}

// Pages that all stop reading (this process's thread sleeps, as in frozen
// tabs) while each one's device writes `size` at full speed: what each
// stalled page costs the agent once it holds them all at the mark.
struct StalledCase
{
    int pages = 0;
    double idleMiB = 0;
    double stalledMiB = 0;
    double afterMiB = 0; // every page has read everything, 5 s later
    bool intact = false;
};

StalledCase stalledPages(int pages, qint64 size, int seconds)
{
    StalledCase c;
    c.pages = pages;
    quint16 port = 0;
    std::unique_ptr<QProcess> agent(startBridge(&port));
    std::vector<std::unique_ptr<Pty>> ptys;
    std::vector<std::unique_ptr<Driver>> drivers;
    const QByteArray data = randomBytes(size, 9);
    for (int i = 0; i < pages; ++i) {
        ptys.push_back(std::make_unique<Pty>());
        drivers.push_back(std::make_unique<Driver>(*agent));
        if (!port || !drivers.back()->connectPage(port, ptys.back()->name))
            return c;
        drivers.back()->expect(data);
        ::fcntl(ptys.back()->master, F_SETFL, ::fcntl(ptys.back()->master, F_GETFL) | O_NONBLOCK);
    }
    pause(300);
    c.idleMiB = residentMiB(agent->processId(), "VmRSS");
    std::vector<std::thread> writers;
    for (const auto &pty : ptys) {
        const int master = pty->master;
        writers.emplace_back(
                [&, master] { writeAll(master, data.constData(), size, (seconds + 60) * 1000); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    c.stalledMiB = residentMiB(agent->processId(), "VmRSS");
    c.intact = true;
    for (const auto &driver : drivers) {
        c.intact = driver->spinUntil([&] { return driver->received() >= size; }) && c.intact
                   && driver->intact() && driver->received() == size;
    }
    for (std::thread &writer : writers)
        writer.join();
    pause(5000);
    c.afterMiB = residentMiB(agent->processId(), "VmRSS");
    drivers.clear();
    agent->closeWriteChannel();
    agent->waitForFinished(10000);
    return c;
}

void printStalled(const std::vector<StalledCase> &cases)
{
    std::printf("\npages that stop reading, device writing at full speed (resident MiB)\n");
    std::printf(
            "%-46s %7s %8s %9s %8s %7s\n", "", "idle", "stalled", "per page", "after 5s", "intact");
    for (const StalledCase &c : cases) {
        std::printf("%-46s %7.1f %8.1f %9.1f %8.1f %7s\n",
                    qPrintable(QStringLiteral("%1 pages stalled at the mark").arg(c.pages)),
                    c.idleMiB,
                    c.stalledMiB,
                    (c.stalledMiB - c.idleMiB) / std::max(1, c.pages),
                    c.afterMiB,
                    c.intact ? "yes" : "NO");
    }
}

void printMemory(const std::vector<MemoryCase> &cases)
{
    std::printf("\npage -> device memory, each case against an agent of its own (resident MiB)\n");
    std::printf("%-46s %7s %7s %7s %9s %8s %10s %7s %8s\n",
                "",
                "idle",
                "deaf",
                "peak",
                "peak-idle",
                "after 5s",
                "after-idle",
                "intact",
                "dropped");
    for (const MemoryCase &c : cases) {
        char deaf[16] = "-";
        if (c.deafMiB > 0)
            std::snprintf(deaf, sizeof deaf, "%.1f", c.deafMiB);
        std::printf("%-46s %7.1f %7s %7.1f %9.1f %8.1f %10.1f %7s %8s\n",
                    qPrintable(c.what),
                    c.idleMiB,
                    deaf,
                    c.peakMiB,
                    c.peakMiB - c.idleMiB,
                    c.afterMiB,
                    c.afterMiB - c.idleMiB,
                    c.intact ? "yes" : "NO",
                    c.dropped ? "YES" : "no");
    }
}

void printFlow(const std::vector<FlowCase> &cases)
{
    std::printf("\nflow control, each case against an agent of its own with the default settings "
                "(resident memory in MiB)\n");
    std::printf("%-42s %8s %8s %8s %10s %7s %8s\n",
                "",
                "MB/s",
                "idle",
                "peak",
                "peak-idle",
                "intact",
                "dropped");
    for (const FlowCase &c : cases) {
        char rate[16] = "-";
        if (c.MBs >= 0)
            std::snprintf(rate, sizeof rate, "%.1f", c.MBs);
        std::printf("%-42s %8s %8.1f %8.1f %10.1f %7s %8s\n",
                    qPrintable(c.what),
                    rate,
                    c.idleMiB,
                    c.peakMiB,
                    c.peakMiB - c.idleMiB,
                    c.intact ? "yes" : "NO",
                    c.dropped ? "YES" : "no");
    }
}

bool runMemoryCases()
{
    std::vector<MemoryCase> cases;
    cases.push_back(deafThenDrained(10, qint64(256) << 20));
    cases.push_back(deafThenDrained(10, qint64(1) << 30));
    printMemory(cases);
    bool intact = true;
    for (const MemoryCase &c : cases)
        intact = intact && c.intact && !c.dropped;
    std::vector<StalledCase> stalled;
    stalled.push_back(stalledPages(1, qint64(16) << 20, 10));
    stalled.push_back(stalledPages(20, qint64(16) << 20, 10));
    printStalled(stalled);
    for (const StalledCase &c : stalled)
        intact = intact && c.intact;
    return intact;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--agent"))
        return runAgent(app);
    const auto option = [&](const QString &name, const QString &fallback) {
        const int at = args.indexOf(name);
        if (at < 0 || at + 1 >= args.size())
            return fallback;
        const QString value = args.at(at + 1);
        args.erase(args.begin() + at, args.begin() + at + 2);
        return value;
    };
    const QString peer = option(QStringLiteral("--peer"), QString());
    const int freezeSeconds = option(QStringLiteral("--freeze"), QStringLiteral("60")).toInt();
    // Only the page -> device memory cases, e.g. while working on them.
    const bool memoryOnly = args.removeAll(QStringLiteral("--memory")) > 0;
    if (memoryOnly)
        return runMemoryCases() ? 0 : 2;

    const qint64 inSize = qint64(args.value(0, QStringLiteral("64")).toInt()) << 20;
    const qint64 outSize = qint64(args.value(1, QStringLiteral("32")).toInt()) << 20;
    const int samples = args.value(2, QStringLiteral("5000")).toInt();

    quint16 port = 0;
    std::unique_ptr<QProcess> agentProcess(startBridge(&port));
    QProcess &agent = *agentProcess;
    if (!port) {
        std::fprintf(stderr, "the agent did not start\n");
        return 1;
    }
    Pty pty;
    Driver driver(agent);
    std::vector<Rest> rest;
    rest.push_back(driver.rest("nothing open, passthrough only"));
    driver.agentCpu("scan on");
    rest.push_back(driver.rest("nothing open, port scanner running"));
    // Off again: the ports' own share would drown in the scanner's passes.
    driver.agentCpu("scan off");
    if (!driver.connectPage(port, pty.name)) {
        std::fprintf(stderr,
                     "the page could not open %s: %s\n",
                     qPrintable(pty.name),
                     qPrintable(driver.lastReply()));
        return 1;
    }
    // The agent's port does the reading from here on; this process keeps
    // the slave open only so the line stays up.
    rest.push_back(driver.rest("one silent port open, no scanner"));
    SilentPages others;
    if (!others.open(port, 7)) {
        std::fprintf(stderr, "seven more pages could not each open a port\n");
        return 1;
    }
    rest.push_back(driver.rest("eight silent ports open, no scanner"));
    others.close();

    Figures agentFigures;
    driver.idle(agentFigures);
    driver.deviceToPage(pty.master, inSize, agentFigures);
    driver.latency(pty.master, samples, agentFigures);
    driver.writeLatency(pty.master, samples, agentFigures);
    driver.pageToDevice(pty.master, outSize, agentFigures);
    const Figures bare = direct(inSize, outSize, samples);

    std::printf("%lld MiB device -> page, %lld MiB page -> device, %d latency samples; MB = 10^6 "
                "bytes\n",
                inSize >> 20,
                outSize >> 20,
                samples);
    print(agentFigures, bare);
    printRest(rest);
    bool intact = agentFigures.intact && bare.intact;

    if (!peer.isEmpty()) {
        quint16 peerPort = 0;
        std::unique_ptr<QProcess> bridge(startBridge(&peerPort, QStringLiteral("node"), {peer}));
        if (!peerPort) {
            std::fprintf(stderr,
                         "the Node bridge did not start: %s\n",
                         bridge->readAllStandardError().constData());
            return 1;
        }
        constexpr int kRounds = 3;
        std::vector<Figures> ours, theirs;
        for (int round = 0; round < kRounds; ++round) {
            ours.emplace_back();
            theirs.emplace_back();
            if (!measureRound(agent, port, inSize, outSize, ours.back())) {
                std::fprintf(stderr, "a round against the agent did not open\n");
                return 1;
            }
            if (!measureRound(*bridge, peerPort, inSize, outSize, theirs.back())) {
                std::fprintf(stderr,
                             "a round against the bridge did not open: %s\n",
                             bridge->readAllStandardError().constData());
                return 1;
            }
        }
        const Versus versus{medianOf(ours), medianOf(theirs)};
        printVersus(versus, inSize, outSize, kRounds);
        intact = intact && versus.agent.intact && versus.peer.intact;
        bridge->kill();
        bridge->waitForFinished(10000);
    }
    agent.closeWriteChannel();
    agent.waitForFinished(10000);

    std::vector<FlowCase> flow;
    flow.push_back(pageAtItsPace(qint64(256) << 20));
    flow.push_back(frozenPage(freezeSeconds, qint64(64) << 20));
    flow.push_back(undrainedDevice(10, qint64(64) << 20));
    printFlow(flow);
    for (const FlowCase &c : flow)
        intact = intact && c.intact && !c.dropped;
    intact = runMemoryCases() && intact;
    return intact ? 0 : 2;
}
