// Measures what connections that never finish their handshake cost the agent.
//
//   bench_handshake [connections per channel] [agent executable]
//
// The agent runs headless in a child process on free ports. This program
// opens the connections on both channels at once, each sending half a
// WebSocket handshake and then nothing, opens a normal page on each channel
// while they wait, and reports when the agent closed them and whether its
// descriptors came back to their count at rest. An agent that keeps such
// connections for ever is reported as such after the time-out and a margin.

#include "agentprocess.h"
#include "spinuntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kTimeoutMs = 10000; // the agent's handshake time-out
constexpr int kMarginMs = 1000;

const QByteArray kHalfHandshake("GET / HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\n"
                                "Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n");

int descriptorsOf(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot).size());
}

struct Stalled
{
    std::unique_ptr<QTcpSocket> socket;
    QElapsedTimer since; // from its connection
    qint64 closedAfterMs = -1;
};

struct Channel
{
    const char *name;
    quint16 port = 0;
    std::vector<Stalled> stalled;
    qint64 pageMs = -1; // a normal page's handshake meanwhile; -1: it failed
};

// Opens a page and waits for its handshake; its time in ms, or -1.
qint64 openPage(quint16 port)
{
    QWebSocket page;
    QElapsedTimer clock;
    clock.start();
    bool failed = false;
    QObject::connect(&page, &QWebSocket::disconnected, [&failed] { failed = true; });
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    if (!spinUntil([&] { return page.state() == QAbstractSocket::ConnectedState || failed; }, 20000)
        || failed)
        return -1;
    const qint64 ms = clock.elapsed();
    page.close();
    spinUntil([&] { return page.state() == QAbstractSocket::UnconnectedState; }, 5000);
    return ms;
}

void report(const Channel &channel)
{
    std::vector<qint64> closed;
    int open = 0;
    for (const Stalled &s : channel.stalled) {
        if (s.closedAfterMs >= 0)
            closed.push_back(s.closedAfterMs);
        else
            ++open;
    }
    std::sort(closed.begin(), closed.end());
    const auto count = [&closed](qint64 from, qint64 to) {
        return std::count_if(
                closed.begin(), closed.end(), [=](qint64 ms) { return ms >= from && ms < to; });
    };
    const qint64 early = kTimeoutMs - kMarginMs;
    std::printf("%-12s %4zu half-sent: %4ld closed before the time-out (made room), %4ld at it "
                "(%lld-%lld s), %4ld later, %4d still open; slowest %.2f s\n",
                channel.name,
                channel.stalled.size(),
                long(count(0, early)),
                long(count(early, kTimeoutMs + kMarginMs)),
                static_cast<long long>(early / 1000),
                static_cast<long long>((kTimeoutMs + kMarginMs) / 1000),
                long(count(kTimeoutMs + kMarginMs, 1 << 30)),
                open,
                closed.empty() ? 0.0 : double(closed.back()) / 1000.0);
    if (channel.pageMs >= 0)
        std::printf("%-12s a normal page meanwhile: served, handshake %lld ms\n",
                    channel.name,
                    static_cast<long long>(channel.pageMs));
    else
        std::printf("%-12s a normal page meanwhile: NOT served\n", channel.name);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int perChannel = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    const QString agentPath
            = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(AGENT_EXECUTABLE);

    QTemporaryDir home;
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        env.insert(QLatin1String(name), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), home.filePath(QStringLiteral("etc")));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("boardlink.*.debug=false"));
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(home.path());
    agent.setProcessChannelMode(QProcess::SeparateChannels);
    agent.setStandardErrorFile(QProcess::nullDevice());
    agent.start(agentPath,
                AgentProcess::arguments({QStringLiteral("--page-port"),
                                         QStringLiteral("0"),
                                         QStringLiteral("--log-file"),
                                         QString()}));
    const AgentProcess::Ports ports = AgentProcess::readPorts(agent, 30000);
    if (!ports.ready()) {
        std::fprintf(stderr,
                     "the agent did not get ready: %s\n",
                     qPrintable(ports.lines.join(QLatin1Char('\n'))));
        return 1;
    }
    Channel channels[] = {{"event", ports.event, {}, -1}, {"passthrough", ports.passth, {}, -1}};
    // At rest: after the first page of each channel has come and gone.
    for (Channel &channel : channels)
        openPage(channel.port);
    spinUntil([] { return false; }, 500);
    const int idle = descriptorsOf(agent.processId());
    std::printf("agent %s\n", qPrintable(agentPath));
    std::printf("descriptors at rest: %d\n", idle);

    int peak = idle;
    for (Channel &channel : channels) {
        for (int i = 0; i < perChannel; ++i) {
            Stalled stalled;
            stalled.socket = std::make_unique<QTcpSocket>();
            stalled.socket->connectToHost(QHostAddress::LocalHost, channel.port);
            stalled.socket->write(kHalfHandshake); // sent once connected
            channel.stalled.push_back(std::move(stalled));
        }
    }
    for (Channel &channel : channels) {
        for (Stalled &stalled : channel.stalled) {
            Stalled *s = &stalled;
            // A burst beyond the listening socket's backlog connects only on
            // the client's SYN retry: each is timed from its own connection.
            QObject::connect(s->socket.get(), &QTcpSocket::connected, [s] { s->since.start(); });
            QObject::connect(s->socket.get(), &QTcpSocket::disconnected, [s] {
                if (s->closedAfterMs < 0)
                    s->closedAfterMs = s->since.elapsed();
            });
        }
    }
    spinUntil(
            [&] {
                peak = std::max(peak, descriptorsOf(agent.processId()));
                return false;
            },
            300);
    for (Channel &channel : channels)
        channel.pageMs = openPage(channel.port);

    const auto allClosed = [&] {
        peak = std::max(peak, descriptorsOf(agent.processId()));
        for (const Channel &channel : channels) {
            for (const Stalled &s : channel.stalled) {
                if (s.closedAfterMs < 0)
                    return false;
            }
        }
        return true;
    };
    spinUntil(allClosed, kTimeoutMs + kMarginMs + 1000);
    for (const Channel &channel : channels)
        report(channel);
    // While the clients still hold their ends: what the agent let go itself.
    const bool freed = spinUntil([&] { return descriptorsOf(agent.processId()) <= idle; }, 1000);
    std::printf("descriptors: at rest %d, peak %d, after the time-out %d (%s)\n",
                idle,
                peak,
                descriptorsOf(agent.processId()),
                freed ? "back to rest" : "NOT back to rest");
    for (Channel &channel : channels)
        channel.stalled.clear();
    const bool atRest = spinUntil([&] { return descriptorsOf(agent.processId()) <= idle; }, 5000);
    std::printf("descriptors once the clients are gone: %d (%s)\n",
                descriptorsOf(agent.processId()),
                atRest ? "back to rest" : "NOT back to rest within 5 s");

    agent.terminate();
    agent.waitForFinished(30000);
    return 0;
}
