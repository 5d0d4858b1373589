// Measures what an upload costs above its compile and its avrdude.
//
//   bench_upload [runs per burn type]   (default 100)
//
// The agent runs as its own process (boardlink-agent --headless, so its port
// scanner runs as it does for a user). This process plays the page, a real
// WebSocket client on the event channel, and the compile server: a stand-in
// on cpp-httplib that answers every request with an image at once. avrdude is
// a stand-in that stamps the moment it starts and exits 0.
//
// Burn type 1 (compile only) is timed from the command to its result; burn
// type 0 from the command to avrdude's start and to the result. Each is also
// given from the moment the stand-in compile server handed over its reply.

#include "agentprocess.h"
#include "fakecompileserver.h"
#include "spinuntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <pty.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the fraction, so a span of 1,500 microseconds gives 1.5 rather than 1.
double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Series
{
    const char *name;
    std::vector<double> samples;

    // Needs at least one sample: on an empty series size() - 1 wraps round and the index runs past
    // the end. main meets this by making one measured run or more per burn type and five or more
    // replacements.
    void print() const
    {
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        // For an even count this is the upper of the two middle values: with 100 samples, index 50
        // of 0 to 99.
        const double median = sorted[sorted.size() / 2];
        // With 100 samples the index is 100 * 99 / 100 = 99, the slowest run; it takes 200 samples
        // (index 198) before the slowest one is left out.
        const double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        std::printf("  %-44s %9.2f %9.2f\n", name, median, p99);
    }
};

class Page
{
public:
    bool open(quint16 port)
    {
        // Runs inside the event loop that spinUntil turns, on the same thread as main, so the
        // fields it sets need no lock.
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString key = message.value(QStringLiteral("funcKey")).toString();
            if (key == QLatin1String("refreshComList"))
                ++lists;
            if (key == QLatin1String("burnToboard")) {
                result = message;
                // Stamped on arrival, not when main's wait notices the result, so that the polling
                // step of spinUntil stays out of the figures.
                resultAt = Clock::now();
            }
        });
        // The agent listens a moment after it has started.
        return spinUntil(
                [&] {
                    if (m_socket.state() == QAbstractSocket::ConnectedState)
                        return true;
                    // Opens again only once an attempt has failed; an attempt still connecting is
                    // left alone. After 30 seconds without a connection the wait gives up and
                    // open() returns false.
                    if (m_socket.state() == QAbstractSocket::UnconnectedState)
                        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
                    return false;
                },
                30000);
    }
    void send(const QJsonObject &object)
    {
        m_socket.sendTextMessage(
                QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
        // Hands the frame to the network socket now instead of at the next turn of the event loop,
        // which would otherwise count as upload time.
        m_socket.flush();
    }

    int lists = 0;
    QJsonObject result;
    Clock::time_point resultAt;

private:
    // Declared last and so destroyed first, while the fields that its message handler writes still
    // exist.
    QWebSocket m_socket;
};

Clock::time_point readStamp(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return Clock::time_point(std::chrono::nanoseconds(file.readAll().trimmed().toLongLong()));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Text that is not a number reads as 0 and is raised to 1, so that each series gets a sample.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 100;

    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("arduino"));
    const QString stamp = dir.filePath(QStringLiteral("stamp"));
    QDir().mkpath(root + QStringLiteral("/hardware/tools/avr/bin"));
    QDir().mkpath(root + QStringLiteral("/hardware/tools/avr/etc"));
    QDir().mkpath(dir.filePath(QStringLiteral("build")));
    QDir().mkpath(dir.filePath(QStringLiteral("config")));
    QFile config(root + QStringLiteral("/hardware/tools/avr/etc/avrdude.conf"));
    if (!config.open(QIODevice::WriteOnly)
        || !QFile::link(QStringLiteral(BENCH_AVRDUDE),
                        root + QStringLiteral("/hardware/tools/avr/bin/avrdude"))) {
        std::fprintf(stderr, "cannot prepare the Arduino root in %s\n", qPrintable(dir.path()));
        return 1;
    }
    config.close();

    // The port to program: a pseudo-terminal, which the stand-in never opens.
    int master = -1;
    int slave = -1;
    char ptyName[128] = {};
    // Both ends stay open until the end of main, because the device node named in ptyName lasts
    // only as long as the master does.
    if (::openpty(&master, &slave, ptyName, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }

    FakeCompileServer compiler;
    compiler.setReply(FakeCompileServer::image(QByteArray(4096, 'h')));

    // The early returns below leave the agent to QProcess's destructor, which kills a process that
    // is still running. It is declared after the directory and the compile server, so it goes
    // before them.
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("BOARDLINK_BENCH_STAMP"), stamp);
    agent.setWorkingDirectory(dir.path());
    agent.setProcessEnvironment(AgentProcess::environment(env, dir.path()));
    agent.setStandardErrorFile(QProcess::nullDevice());
    // The compile server has to be bound by now, since its port, picked at run time, goes on the
    // command line.
    agent.start(QStringLiteral(AGENT_EXECUTABLE),
                AgentProcess::arguments({QStringLiteral("--listen"),
                                         QStringLiteral("127.0.0.1"),
                                         QStringLiteral("--compile-port"),
                                         QString::number(compiler.port()),
                                         QStringLiteral("--arduino-path"),
                                         root,
                                         QStringLiteral("--build-dir"),
                                         dir.filePath(QStringLiteral("build"))}));
    const quint16 eventPort = AgentProcess::readPorts(agent).event;
    if (eventPort == 0) {
        std::fprintf(stderr, "agent did not start: %s\n", qPrintable(agent.errorString()));
        return 1;
    }

    Page page;
    if (!page.open(eventPort)) {
        std::fprintf(stderr, "no connection to the agent's event channel\n");
        return 1;
    }
    // The scanner's first pass a second after start: uploads then meet the
    // agent as a user's page does.
    spinUntil([&] { return page.lists >= 2; }, 5000);

    Series type1Command{"burn type 1: command -> result", {}};
    Series type1Reply{"burn type 1: compile reply -> result", {}};
    Series type0Command{"burn type 0: command -> avrdude start", {}};
    Series type0Reply{"burn type 0: compile reply -> avrdude start", {}};
    Series type0Result{"burn type 0: command -> result", {}};

    const QString port = QString::fromLocal8Bit(ptyName);
    for (const int burnType : {1, 0}) {
        // With 100 runs i goes from -10 to 99: 110 uploads, of which 100 are kept.
        for (int i = -10; i < runs; ++i) { // the first ten warm up
            // A stamp left by the run before would pass for this run's start of avrdude.
            QFile::remove(stamp);
            // Has to be emptied before the command is sent, as the wait below ends on any result
            // that is not empty.
            page.result = QJsonObject();
            const QJsonObject command{{"funcKey", "burnToboard"},
                                      {"board", "Uno"},
                                      {"interface", port},
                                      {"interfaceType", "bench"},
                                      {"code",
                                       QString::fromLatin1(QByteArray("void setup(){}\n"
                                                                      "void loop(){}\n")
                                                                   .toBase64())},
                                      {"burnType", burnType}};
            const Clock::time_point sent = Clock::now();
            page.send(command);
            if (!spinUntil([&] { return !page.result.isEmpty(); }, 30000)) {
                std::fprintf(stderr, "no result for burn type %d\n", burnType);
                return 1;
            }
            // A run that failed early would otherwise count as a fast upload.
            if (page.result.value(QStringLiteral("result")).toString() != QLatin1String("ok")) {
                std::fprintf(stderr,
                             "burn type %d failed: %s\n",
                             burnType,
                             qPrintable(page.result.value(QStringLiteral("message")).toString()));
                return 1;
            }
            // Belongs to this run: the handler notes the time before its reply is sent, and the
            // agent's result follows that reply.
            const Clock::time_point reply = compiler.lastAnswered();
            if (i < 0)
                continue;
            // Compile-only runs start no avrdude, so there is no stamp to read.
            if (burnType == 1) {
                type1Command.samples.push_back(ms(page.resultAt - sent));
                type1Reply.samples.push_back(ms(page.resultAt - reply));
                continue;
            }
            const Clock::time_point started = readStamp(stamp);
            if (started == Clock::time_point()) {
                std::fprintf(stderr, "avrdude did not run\n");
                return 1;
            }
            type0Command.samples.push_back(ms(started - sent));
            type0Reply.samples.push_back(ms(started - reply));
            type0Result.samples.push_back(ms(page.resultAt - sent));
        }
    }

    // A job replaced while its compile is held: the agent must end it at
    // once, and its result shows when the agent has done so.
    Series replaced{"replaced in compile wait: command -> result", {}};
    FakeCompileServer::Reply held = FakeCompileServer::image(QByteArray(4096, 'h'));
    held.hold = true;
    // A tenth of the runs but at least five: 100 runs give 10 replacements, 20 give 5.
    for (int i = 0; i < std::max(5, runs / 10); ++i) {
        // Set anew in each round because it also shuts the gate that release() opened in the round
        // before; otherwise the first job would be answered at once and there would be no wait to
        // break off.
        compiler.setReply(held);
        const int asked = compiler.requestCount();
        QJsonObject command{{"funcKey", "burnToboard"},
                            {"board", "Uno"},
                            {"interface", port},
                            {"interfaceType", "bench"},
                            {"code", QStringLiteral("dm9pZCBzZXR1cCgpe30=")},
                            {"burnType", 1}};
        page.result = QJsonObject();
        page.send(command);
        // The server counts a request before it holds it, so a higher count means that the first
        // job is now waiting for its compile.
        if (!spinUntil([&] { return compiler.requestCount() > asked; }, 30000))
            return 1;
        // Timing starts at the second command. Both compiles are held, so the first result to come
        // is that of the replaced job.
        const Clock::time_point sent = Clock::now();
        page.send(command);
        if (!spinUntil([&] { return !page.result.isEmpty(); }, 30000))
            return 1;
        replaced.samples.push_back(ms(page.resultAt - sent));
        // Emptied before the release, so that the next result seen is the replacing job's. Should
        // its request reach the server only after release(), the gate is still open and it is
        // answered straight away.
        page.result = QJsonObject();
        compiler.release();
        // Waits the second job out, so that the next round starts with no upload running.
        if (!spinUntil([&] { return !page.result.isEmpty(); }, 30000))
            return 1;
    }

    std::printf("bench_upload: %d runs per burn type, instant compile and avrdude stand-ins\n",
                runs);
    // The widths match those in Series::print, which keeps the headings over their columns.
    std::printf("  %-44s %9s %9s\n", "", "median ms", "p99 ms");
    for (const Series *series :
         {&type1Command, &type1Reply, &type0Command, &type0Reply, &type0Result, &replaced})
        series->print();

    // Asks the agent to quit and kills it if it is still there after ten seconds, so that no
    // process outlives the benchmark.
    agent.terminate();
    if (!agent.waitForFinished(10000)) {
        agent.kill();
        agent.waitForFinished(10000);
    }
    ::close(slave);
    ::close(master);
    return 0;
}
