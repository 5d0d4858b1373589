// Measures the compile server as a page meets it after a start: the first
// compile for each board without the warm-up (a cold core), with it (once the
// server says it is warm, and sent the moment it listens), and warm compiles
// after. The real compile-server runs as a child held to two cores
// (taskset -c 0,1), with a fresh build cache and the Arduino folders the
// tests use.
//
//   bench_compile [warm runs] [starts]   (defaults 10 and 3)

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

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

    // Seconds for one compile, or nullopt when it gave no image.
    std::optional<double> compile(const Board &board) const
    {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(180, 0);
        QElapsedTimer timer;
        timer.start();
        const auto reply
                = client.Post("/compiler", form(board), "application/x-www-form-urlencoded");
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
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
    double atOnce = 0;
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
        const auto seconds = ok ? server.compile(kBoards[0]) : std::nullopt;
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
            for (int run = 0; ok && run < runs; ++run) {
                const auto seconds = server.compile(kBoards[i]);
                ok = bool(seconds);
                warmTimes[i].push_back(seconds.value_or(0));
            }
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
    std::printf(
            "%-14s %12s %14s %10s %10s\n", "board", "no warm-up", "after warm-up", "warm", "ratio");
    for (size_t i = 0; i < kCount; ++i) {
        const double ratio = warm[i] > 0 ? warmFirst[i] / warm[i] : 0;
        std::printf("%-14s %10.2f s %12.2f s %8.2f s %9.2f %s\n",
                    kBoards[i].label,
                    cold[i],
                    warmFirst[i],
                    warm[i],
                    ratio,
                    ratio <= 1.3 ? "(goal <= 1.3: met)" : "(goal <= 1.3: missed)");
    }
    std::printf("warm-up of all boards: %.2f s after start (median)\n", double(warmUpMs) / 1000);
    std::printf("micro:bit V1 sent the moment the server listens: %.2f s\n", atOnce);
    std::printf("warm micro:bit V1: %.2f s %s\n",
                warm[0],
                warm[0] <= 0.5 ? "(goal <= 0.5 s: met)" : "(goal <= 0.5 s: missed)");
    return 0;
}
