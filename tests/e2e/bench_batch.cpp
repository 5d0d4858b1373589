// Measures one image onto four boards against four uploads in a row.
//
//   bench_batch [rounds]   (default 3)
//
// Everything is real but the boards: the agent (boardlink-agent --headless),
// the compile server with arduino-builder, the system's avrdude, and four
// simulated Unos (unosim, optiboot on a pseudo-terminal each). Every upload
// sends a sketch the compile server has not seen in this run, so each single
// upload pays its compile as a user's does. Per round: four "burnToboard"
// commands one after another, each timed from the command to its result; then
// one "burnToboards" command for all four boards, timed from the command to
// the last board's result.

#include "agentprocess.h"
#include "childprocess.h"
#include "pageclient.h"
#include "spinuntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kBoards = 4;

QString sketch(int n)
{
    return QStringLiteral("// upload %1\n"
                          "unsigned long n = 0;\n"
                          "void setup() { Serial.begin(115200); }\n"
                          "void loop() { Serial.println(n++); delay(100); }\n")
            .arg(n);
}

// One compile straight at the server, so the measured ones meet a built core.
bool warmUp(quint16 port)
{
    QNetworkAccessManager manager;
    const QByteArray body = "boardname=arduinouno&userid=warmup&inocontent="
                            + QUrl::toPercentEncoding(sketch(-1));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 300000) {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/compiler").arg(port)));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-www-form-urlencoded"));
        std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
        spinUntil([&] { return reply->isFinished(); }, 300000);
        if (reply->error() == QNetworkReply::ConnectionRefusedError) {
            spinUntil([] { return false; }, 100); // the server is not listening yet
            continue;
        }
        return reply->error() == QNetworkReply::NoError
               && reply->header(QNetworkRequest::ContentTypeHeader)
                          .toString()
                          .startsWith(QLatin1String("application/octet-stream"));
    }
    return false;
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

QJsonObject command(const QString &key, int n)
{
    return {{"funcKey", key},
            {"board", "Uno"},
            {"interfaceType", "serial"},
            {"burnType", 0},
            {"code", QString::fromLatin1(sketch(n).toUtf8().toBase64())}};
}

// Every result of `key` the page got, or an empty list with the first failure printed.
bool allOk(const PageClient &page, const QString &key, int expected)
{
    const QList<QJsonObject> results = page.messagesWithKey(key);
    if (results.size() != expected)
        return false;
    for (const QJsonObject &result : results) {
        if (result.value("result").toString() != QLatin1String("ok")) {
            std::fprintf(stderr,
                         "%s on %s failed: %s\n%s\n",
                         qPrintable(key),
                         qPrintable(result.value("interface").toString()),
                         qPrintable(result.value("message").toString()),
                         qPrintable(result.value("detail").toString()));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;

    QTemporaryDir dir;
    QDir root(dir.path());
    root.mkpath("arduino/hardware/tools/avr/bin");
    root.mkpath("arduino/hardware/tools/avr/etc");
    root.mkpath("build");
    root.mkpath("cache");
    root.mkpath("config");
    if (!QFile::link(AVRDUDE_EXECUTABLE, root.filePath("arduino/hardware/tools/avr/bin/avrdude"))
        || !QFile::link("/etc/avrdude.conf",
                        root.filePath("arduino/hardware/tools/avr/etc/avrdude.conf"))) {
        std::fprintf(stderr, "cannot prepare the Arduino root in %s\n", qPrintable(dir.path()));
        return 1;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));

    ChildProcess compiler;
    compiler.process.setProcessEnvironment(env);
    compiler.process.setStandardOutputFile(QProcess::nullDevice());
    compiler.process.start(COMPILE_SERVER_EXECUTABLE,
                           // Compiles that come during the warm-up wait in the line for it.
                           {"--port",
                            "0",
                            "--build-cache",
                            root.filePath("cache"),
                            "--temp-dir",
                            dir.path(),
                            "--queue-timeout-ms",
                            "300000"});
    const quint16 compilePort = compileServerPort(compiler.process, Echo::Off);
    if (compilePort == 0 || !warmUp(compilePort)) {
        std::fprintf(stderr, "the compile server did not compile the warm-up sketch\n");
        return 1;
    }

    std::vector<std::unique_ptr<ChildProcess>> boards;
    QStringList ptys;
    for (int i = 0; i < kBoards; ++i) {
        boards.push_back(std::make_unique<ChildProcess>());
        QProcess &board = boards.back()->process;
        board.setStandardErrorFile(QProcess::nullDevice());
        board.start(UNOSIM_EXECUTABLE, QStringList());
        if (!board.waitForStarted(30000)
            || !spinUntil([&] { return board.canReadLine(); }, 30000)) {
            std::fprintf(stderr, "unosim did not start\n");
            return 1;
        }
        ptys.append(QString::fromLocal8Bit(board.readLine()).trimmed());
    }

    // The agent opens only the ports it lists: the simulated boards' are.
    env.insert(QStringLiteral("BOARDLINK_EXTRA_PORTS"), ptys.join(QLatin1Char(';')));
    ChildProcess agent;
    agent.process.setProcessEnvironment(AgentProcess::environment(env, dir.path()));
    agent.process.setWorkingDirectory(dir.path());
    agent.process.setStandardErrorFile(QProcess::nullDevice());
    agent.process.start(AGENT_EXECUTABLE,
                        AgentProcess::compilingArguments(compilePort, root.path()));
    const quint16 eventPort = AgentProcess::readPorts(agent.process).event;
    PageClient page;
    if (eventPort == 0 || !page.open(loopbackUrl(eventPort))) {
        std::fprintf(stderr, "no connection to the agent's event channel\n");
        return 1;
    }

    std::printf("%d simulated Unos, real compile server and avrdude, %d rounds\n", kBoards, rounds);
    std::vector<double> singles, rows, batches;
    int n = 0;
    for (int round = 0; round < rounds; ++round) {
        double row = 0;
        for (const QString &pty : ptys) {
            page.clear();
            QJsonObject single = command("burnToboard", n++);
            single.insert("interface", pty);
            QElapsedTimer timer;
            timer.start();
            page.sendJson(single);
            if (!spinUntil([&] { return !page.messagesWithKey("burnToboard").isEmpty(); }, 120000)
                || !allOk(page, "burnToboard", 1))
                return 1;
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            singles.push_back(ms);
            row += ms;
        }
        rows.push_back(row);

        page.clear();
        QJsonObject batch = command("burnToboards", n++);
        batch.insert("id", round);
        batch.insert("interfaces", QJsonArray::fromStringList(ptys));
        QElapsedTimer timer;
        timer.start();
        page.sendJson(batch);
        if (!spinUntil([&] { return page.messagesWithKey("burnToboards").size() == kBoards; },
                       120000)
            || !allOk(page, "burnToboards", kBoards))
            return 1;
        batches.push_back(double(timer.nsecsElapsed()) / 1e6);
        std::printf("  round %d: %d uploads in a row %8.0f ms, one image onto %d boards %8.0f ms\n",
                    round + 1,
                    kBoards,
                    row,
                    kBoards,
                    batches.back());
    }
    const double one = median(singles);
    std::printf(
            "  one upload (compile and avrdude), median of %zu   %8.0f ms\n", singles.size(), one);
    std::printf("  %d uploads in a row, median                    %8.0f ms  (%.2f x one upload)\n",
                kBoards,
                median(rows),
                median(rows) / one);
    std::printf("  one image onto %d boards, median               %8.0f ms  (%.2f x one upload)\n",
                kBoards,
                median(batches),
                median(batches) / one);
    return 0;
}
