// Measures the compile server as a page meets it after a start: the first
// compile for each board without the warm-up (a cold core), with it (once the
// server says it is warm, and sent the moment it listens), and warm compiles
// after. The real compile-server runs as a child held to two cores
// (taskset -c 0,1), with a fresh build cache and the Arduino folders the
// tests use. Beside each board's warm wall time it prints the processor time
// a warm compile costs (the server's children, from /proc), which a busy
// machine changes less. Last, arduino-builder alone with /usr/bin as its
// tools folder against a folder of links to the six tools the Uno runs.
//
//   bench_compile [warm runs] [starts]   (defaults 10 and 3)

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

const char kBlink[] = "void setup() { pinMode(LED_BUILTIN, OUTPUT); }\n"
                      "void loop() {\n"
                      "  digitalWrite(LED_BUILTIN, HIGH); delay(500);\n"
                      "  digitalWrite(LED_BUILTIN, LOW); delay(500);\n"
                      "}\n";

struct Board
{
    const char *label;
    const char *name;
    const char *variant; // nullptr: no field
};
const Board kBoards[] = {
        {"micro:bit V1", "microbit", nullptr},
        {"micro:bit V2", "microbit", "v2"},
        {"Uno", "arduinouno", nullptr},
};

std::string form(const Board &board)
{
    std::string body = "boardname=" + std::string(board.name) + "&userid=bench&inocontent="
                       + QByteArray(kBlink).toPercentEncoding().toStdString();
    if (board.variant)
        body += "&board-variant=" + std::string(board.variant);
    return body;
}

// A compile-server child with a fresh cache and home; its log is read for
// the port and the warm-up's end.
class Server
{
public:
    explicit Server(bool warmUp)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        const QString fixtures = QStringLiteral(ARDUINO_FIXTURES);
        m_process.start(QStringLiteral("taskset"),
                        {QStringLiteral("-c"),
                         QStringLiteral("0,1"),
                         QStringLiteral(COMPILE_SERVER_PATH),
                         QStringLiteral("--port"),
                         QStringLiteral("0"),
                         QStringLiteral("--hardware-dir"),
                         fixtures + QStringLiteral("/hardware"),
                         QStringLiteral("--libraries-dir"),
                         fixtures + QStringLiteral("/libraries"),
                         QStringLiteral("--warm-up"),
                         warmUp ? QStringLiteral("yes") : QStringLiteral("no")});
        m_started.start();
    }
    ~Server()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    // Processor seconds (user, system) of the compiles this server has
    // finished: its children's times, which the kernel adds up as it reaps them.
    std::pair<double, double> childSeconds() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process.processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return {0, 0};
        const QByteArray text = stat.readAll();
        // Fields after the command's closing parenthesis, from the state (3rd).
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        const double tick = double(sysconf(_SC_CLK_TCK));
        return fields.size() > 14
                       ? std::pair{fields.at(13).toDouble() / tick, fields.at(14).toDouble() / tick}
                       : std::pair{0.0, 0.0};
    }

    // Milliseconds since the start when the log says `pattern`, or -1.
    qint64 waitFor(const QRegularExpression &pattern, QRegularExpressionMatch *match = nullptr)
    {
        const QDeadlineTimer deadline(180000);
        while (!deadline.hasExpired()) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromLocal8Bit(m_process.readLine());
                const QRegularExpressionMatch found = pattern.match(line);
                if (found.hasMatch()) {
                    if (match)
                        *match = found;
                    return m_started.elapsed();
                }
            }
            if (m_process.state() == QProcess::NotRunning
                || !m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                break;
        }
        return -1;
    }

    bool listen()
    {
        QRegularExpressionMatch match;
        if (waitFor(QRegularExpression(QStringLiteral("listening on 127.0.0.1:(\\d+)")), &match)
            < 0)
            return false;
        m_port = match.captured(1).toInt();
        return true;
    }

    // Seconds for one compile, or nullopt when it gave no image; `busy`, when
    // given, is set instead for a 503 (a board still warming up may answer one).
    std::optional<double> compile(const Board &board, bool *busy = nullptr) const
    {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(180, 0);
        QElapsedTimer timer;
        timer.start();
        const auto reply
                = client.Post("/compiler", form(board), "application/x-www-form-urlencoded");
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (busy && reply && reply->status == 503) {
            *busy = true;
            return seconds;
        }
        if (!reply || reply->get_header_value("Content-Type") != "application/octet-stream") {
            std::fprintf(stderr,
                         "%s: no image: %s\n",
                         board.label,
                         reply ? reply->body.substr(0, 2000).c_str() : "no reply");
            return std::nullopt;
        }
        return seconds;
    }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QElapsedTimer m_started;
    int m_port = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// arduino-builder alone, a warm Uno compile of blink: with /usr/bin as its
// tools folder, as the Uno's recipe once had it, and with a folder of links
// to the tools the AVR core runs, as it has now. The images must match.
bool toolsFolderFigures()
{
    QTemporaryDir root;
    QDir dir(root.path());
    dir.mkpath(QStringLiteral("blink"));
    dir.mkpath(QStringLiteral("links"));
    dir.mkpath(QStringLiteral("cache"));
    QFile sketch(dir.filePath(QStringLiteral("blink/blink.ino")));
    if (!sketch.open(QIODevice::WriteOnly) || sketch.write(kBlink) < 0)
        return false;
    sketch.close();
    for (const char *tool :
         {"avr-gcc", "avr-g++", "avr-gcc-ar", "avr-objcopy", "avr-size", "arduino-ctags"})
        QFile::link(QStringLiteral("/usr/bin/") + QLatin1String(tool),
                    dir.filePath(QStringLiteral("links/") + QLatin1String(tool)));
    const auto build = [&](const QString &tools, QByteArray *image) {
        QTemporaryDir out;
        QProcess builder;
        builder.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer timer;
        timer.start();
        builder.start(QStringLiteral("taskset"),
                      {QStringLiteral("-c"),
                       QStringLiteral("0,1"),
                       QStringLiteral("arduino-builder"),
                       QStringLiteral("-compile"),
                       QStringLiteral("-hardware"),
                       QStringLiteral("/usr/share/arduino/hardware"),
                       QStringLiteral("-hardware"),
                       QStringLiteral("/usr/share/arduino-builder"),
                       QStringLiteral("-tools"),
                       tools,
                       QStringLiteral("-core-api-version"),
                       QStringLiteral("10807"),
                       QStringLiteral("-fqbn"),
                       QStringLiteral("arduino:avr:uno"),
                       QStringLiteral("-prefs"),
                       QStringLiteral("compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__"),
                       QStringLiteral("-build-cache"),
                       dir.filePath(QStringLiteral("cache")),
                       QStringLiteral("-build-path"),
                       out.path(),
                       dir.filePath(QStringLiteral("blink/blink.ino"))});
        if (!builder.waitForFinished(180000) || builder.exitCode() != 0)
            return -1.0;
        QFile hex(out.filePath(QStringLiteral("blink.ino.hex")));
        *image = hex.open(QIODevice::ReadOnly) ? hex.readAll() : QByteArray();
        return double(timer.nsecsElapsed()) / 1e9;
    };
    QByteArray before;
    QByteArray after;
    if (build(QStringLiteral("/usr/bin"), &before) < 0) // fills the cache
        return false;
    std::vector<double> system;
    std::vector<double> links;
    for (int run = 0; run < 5; ++run) {
        system.push_back(build(QStringLiteral("/usr/bin"), &before));
        links.push_back(build(dir.filePath(QStringLiteral("links")), &after));
    }
    const bool same = !before.isEmpty() && before == after;
    std::printf("arduino-builder alone on cores 0,1, warm Uno blink (median of 5): -tools /usr/bin"
                " %.2f s, -tools with links to its six tools %.2f s; images %s\n",
                median(system),
                median(links),
                same ? "identical" : "DIFFER");
    return same;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 10;
    const int starts = argc > 2 ? qMax(1, QString::fromLocal8Bit(argv[2]).toInt()) : 3;
    if (!QFileInfo::exists(QStringLiteral(ARDUINO_FIXTURES "/hardware/sandeepmistry/nRF5"))) {
        std::printf("bench_compile: no Arduino nRF5 core at %s; nothing measured\n",
                    ARDUINO_FIXTURES);
        return 0;
    }
    constexpr size_t kCount = sizeof kBoards / sizeof kBoards[0];
    double cold[kCount] = {};
    std::vector<double> firsts[kCount];
    double warmFirst[kCount] = {};
    std::vector<double> warmTimes[kCount];
    double warm[kCount] = {};
    double warmUser[kCount] = {};
    double warmSystem[kCount] = {};
    double atOnce = 0;
    bool atOnceBusy = false;
    qint64 warmUpMs = 0;
    bool ok = true;

    {
        // Without the warm-up: each board's first compile builds its core.
        Server server(false);
        ok = server.listen();
        for (size_t i = 0; ok && i < kCount; ++i) {
            const auto seconds = server.compile(kBoards[i]);
            ok = bool(seconds);
            cold[i] = seconds.value_or(0);
        }
    }
    {
        // A page that sends its sketch the moment the server listens.
        Server server(true);
        ok = ok && server.listen();
        const auto seconds = ok ? server.compile(kBoards[0], &atOnceBusy) : std::nullopt;
        ok = ok && seconds;
        atOnce = seconds.value_or(0);
    }
    // Each start with a fresh build cache: its warm-up, then the first
    // compile per board and warm ones after it.
    std::vector<double> warmUps;
    for (int start = 0; ok && start < starts; ++start) {
        Server server(true);
        ok = server.listen();
        const qint64 ms
                = ok ? server.waitFor(QRegularExpression(QStringLiteral("warm-up done"))) : -1;
        ok = ok && ms >= 0;
        warmUps.push_back(double(ms) / 1000);
        for (size_t i = 0; ok && i < kCount; ++i) {
            const auto seconds = server.compile(kBoards[i]);
            ok = bool(seconds);
            firsts[i].push_back(seconds.value_or(0));
        }
        for (size_t i = 0; ok && i < kCount; ++i) {
            const auto before = server.childSeconds();
            for (int run = 0; ok && run < runs; ++run) {
                const auto seconds = server.compile(kBoards[i]);
                ok = bool(seconds);
                warmTimes[i].push_back(seconds.value_or(0));
            }
            const auto after = server.childSeconds();
            warmUser[i] += (after.first - before.first) / (runs * starts);
            warmSystem[i] += (after.second - before.second) / (runs * starts);
        }
    }
    for (size_t i = 0; i < kCount; ++i) {
        warmFirst[i] = median(firsts[i]);
        warm[i] = median(warmTimes[i]);
    }
    warmUpMs = qint64(median(warmUps) * 1000);
    if (!ok) {
        std::fprintf(stderr, "bench_compile: a compile failed or the server did not start\n");
        return 1;
    }

    std::printf("compile server on cores 0,1, fresh build cache, blink; after warm-up: median"
                " of %d starts; warm: median of %d compiles\n",
                starts,
                starts * runs);
    std::printf("%-14s %12s %14s %10s %10s %20s\n",
                "board",
                "no warm-up",
                "after warm-up",
                "warm",
                "ratio",
                "warm cpu user+sys");
    for (size_t i = 0; i < kCount; ++i) {
        const double ratio = warm[i] > 0 ? warmFirst[i] / warm[i] : 0;
        std::printf("%-14s %10.2f s %12.2f s %8.2f s %9.2f %9.2f+%.2f s %s %s\n",
                    kBoards[i].label,
                    cold[i],
                    warmFirst[i],
                    warm[i],
                    ratio,
                    warmUser[i],
                    warmSystem[i],
                    ratio <= 1.3 ? "(first/warm <= 1.3: met;" : "(first/warm <= 1.3: missed;",
                    warm[i] <= 0.30 ? "warm <= 0.30 s: met)" : "warm <= 0.30 s: missed)");
    }
    std::printf("warm-up of all boards: %.2f s after start (median)\n", double(warmUpMs) / 1000);
    std::printf("micro:bit V1 sent the moment the server listens: %s after %.2f s\n",
                atOnceBusy ? "503 busy (its board still warming up)" : "its image",
                atOnce);
    return toolsFolderFigures() ? 0 : 1;
}
