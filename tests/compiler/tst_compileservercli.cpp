/*
 * Runs the compile-server executable as a child process and checks what it prints, how it exits
 * and how it answers over HTTP; one test instead calls CpuBudget::boundByQuota directly on a
 * made-up cgroup tree. QtTest calls init() before each row, so each row starts with a fresh
 * temporary home. The functions ending in _data fill the tables that their namesakes fetch row by
 * row. Tests that bring the server up wait for its listening line on stderr before going on, and
 * stop it with SIGTERM at the end.
 */
#include "compiletesthelpers.h"
#include "cpubudget.h"
#include "freeport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <csignal>

using namespace compiletest;

namespace {} // namespace

// The compile-server executable as a child process.
class tst_CompileServerCli : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void commandLine_data();
    void commandLine();
    void portAndConfig_data();
    void portAndConfig();
    void cpuQuota_data();
    void cpuQuota();
    void slotsFollowTheAffinityMask();

private:
    // Keeps the child away from the user's own config and cache folders.
    void startServer(QProcess &process, const QStringList &args);

    // Replaced by init() before each row, which deletes the previous folder and its contents.
    // Paths built from it must not be kept from one row to the next.
    std::unique_ptr<QTemporaryDir> m_home;
};

void tst_CompileServerCli::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    // When this fails, QtTest does not run the row, so the tests below use m_home without checking
    // it again.
    QVERIFY(m_home->isValid());
}

// Returns without waiting for the child: the caller picks between waitForFinished(), for arguments
// that end the program, and waitForStarted(), for a server that stays up. The process object
// belongs to the caller and has to outlive the child.
void tst_CompileServerCli::startServer(QProcess &process, const QStringList &args)
{
    // Starting from the full environment keeps PATH and the like; three variables are then
    // replaced.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home->filePath(QStringLiteral("cache")));
    // portAndConfig() looks for the log file below this folder, so the two paths have to change
    // together.
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_home->filePath(QStringLiteral("state")));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(COMPILE_SERVER_PATH), args);
}

// Each row holds arguments that make the program end by itself, the exit code, and pieces of text
// that must all turn up in its output, in any order.
void tst_CompileServerCli::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("output");

    // The last but two of these strings is an option like the others, but "microbit" is not: the
    // help text has to mention that word as well.
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0
                          << QStringList{QStringLiteral("--listen"),
                                         QStringLiteral("--port"),
                                         QStringLiteral("--config"),
                                         QStringLiteral("--max-sketch-bytes"),
                                         QStringLiteral("--compile-timeout-ms"),
                                         QStringLiteral("--max-concurrent"),
                                         QStringLiteral("--build-cache"),
                                         QStringLiteral("--request-timeout-ms"),
                                         QStringLiteral("--max-connections"),
                                         QStringLiteral("--max-connections-per-client"),
                                         QStringLiteral("--compile-memory-mib"),
                                         QStringLiteral("--sandbox"),
                                         QStringLiteral("--max-queue"),
                                         QStringLiteral("--max-per-client"),
                                         QStringLiteral("--allow-clients"),
                                         QStringLiteral("--token-file"),
                                         QStringLiteral("--server-names"),
                                         QStringLiteral("--hardware-dir"),
                                         QStringLiteral("--libraries-dir"),
                                         QStringLiteral("--warm-up"),
                                         QStringLiteral("microbit"),
                                         QStringLiteral("--version")};
    // The number is written out here, so this row needs an edit whenever the printed version
    // changes.
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0
                             << QStringList{QStringLiteral("compile-server 0.1.0")};
    // 70000 is above 65535, the highest TCP port, so the value has to be refused although it is a
    // well-formed number.
    QTest::newRow("bad port") << QStringList{QStringLiteral("--port"), QStringLiteral("70000")} << 1
                              << QStringList{QStringLiteral("invalid value for --port: 70000")};
    QTest::newRow("bad timeout")
            << QStringList{QStringLiteral("--compile-timeout-ms"), QStringLiteral("soon")} << 1
            << QStringList{QStringLiteral("invalid value for --compile-timeout-ms: soon")};
    QTest::newRow("bad sandbox") << QStringList{QStringLiteral("--sandbox"), QStringLiteral("none")}
                                 << 1
                                 << QStringList{
                                            QStringLiteral("invalid value for --sandbox: none")};
    QTest::newRow("bad warm-up") << QStringList{QStringLiteral("--warm-up"), QStringLiteral("soon")}
                                 << 1
                                 << QStringList{
                                            QStringLiteral("invalid value for --warm-up: soon")};
    // Zero is a number but no usable time limit here, so it gets the same message as text would.
    QTest::newRow("bad request timeout")
            << QStringList{QStringLiteral("--request-timeout-ms"), QStringLiteral("0")} << 1
            << QStringList{QStringLiteral("invalid value for --request-timeout-ms: 0")};
    // The lower edge is -1 and not 0: tst_compilesettings.cpp passes 0 for this option and expects
    // it to be accepted.
    QTest::newRow("bad memory bound")
            << QStringList{QStringLiteral("--compile-memory-mib"), QStringLiteral("-1")} << 1
            << QStringList{QStringLiteral("invalid value for --compile-memory-mib: -1")};
    // The value is a host name, and --listen wants a numeric address.
    QTest::newRow("bad listen address")
            << QStringList{QStringLiteral("--listen"), QStringLiteral("evil.example")} << 1
            << QStringList{QStringLiteral("invalid address for --listen")};
    // A server others can reach must be told who may use it.
    QTest::newRow("listen on every address, nobody named")
            << QStringList{QStringLiteral("--listen"), QStringLiteral("0.0.0.0")} << 1
            << QStringList{QStringLiteral("--listen 0.0.0.0 is not a loopback address"),
                           QStringLiteral("--allow-clients")};
    // The first network is fine and the second is not, as an IPv4 prefix ends at 32 bits. The
    // message must quote the bad entry alone, not the whole list.
    QTest::newRow("bad network") << QStringList{QStringLiteral("--listen"),
                                                QStringLiteral("0.0.0.0"),
                                                QStringLiteral("--allow-clients"),
                                                QStringLiteral("10.0.0.0/8,10.0.0.0/33")}
                                 << 1
                                 << QStringList{QStringLiteral(
                                            "invalid value for --allow-clients: not a network: "
                                            "10.0.0.0/33")};
    QTest::newRow("token file missing")
            << QStringList{QStringLiteral("--token-file"), QStringLiteral("/nonexistent/token")}
            << 1 << QStringList{QStringLiteral("cannot read the token file /nonexistent/token")};
    QTest::newRow("missing config file")
            << QStringList{QStringLiteral("--config"), QStringLiteral("/nonexistent/x.ini")} << 1
            << QStringList{QStringLiteral("does not exist")};
}

// Runs one row of commandLine_data() to its end. A server that wrongly accepts its arguments would
// keep running, and the row then fails at the wait.
void tst_CompileServerCli::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, output);

    QProcess process;
    startServer(process, args);
    QVERIFY(process.waitForFinished(30000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    // Both streams are joined, so a row need not say whether its text goes to stdout or stderr.
    const QString text = QString::fromLocal8Bit(process.readAllStandardOutput()
                                                + process.readAllStandardError());
    for (const QString &expected : output)
        QVERIFY2(text.contains(expected), qPrintable(text));
}

void tst_CompileServerCli::portAndConfig_data()
{
    // {A} and {B} are two free ports; {config} is an INI file that says
    // port={A}, max-sketch-bytes=10 and has a recipe for board "copy".
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("listensOn");
    QTest::addColumn<QByteArray>("sketch");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("answer");
    // The log file's line of settings that differ from the defaults.
    QTest::addColumn<QString>("changed");

    // The two content types tell the outcomes apart: a message for the user comes as text, a
    // compiled image as octets. The HTTP status is 200 either way.
    const QByteArray text = "text/plain; charset=utf-8";
    const QByteArray octets = "application/octet-stream";
    // No config file is named, so the port is the one changed setting and board "copy" has no
    // recipe.
    QTest::newRow("--port, defaults otherwise")
            << QStringList{QStringLiteral("--port"), QStringLiteral("{A}")} << QStringLiteral("{A}")
            << QByteArray("eleven+byte") << text
            << QByteArray("no compiler is configured for board copy") << QStringLiteral("port {A}");
    // The sketch "eleven+byte" is 11 bytes long, one more than the file's limit of 10, so it is
    // turned away before the recipe matters.
    QTest::newRow("INI file")
            << QStringList{QStringLiteral("--config"), QStringLiteral("{config}")}
            << QStringLiteral("{A}") << QByteArray("eleven+byte") << text
            << QByteArray("sketch too large: 11 bytes, limit 10")
            << QStringLiteral("config {config}, port {A}, max-sketch-bytes 10, temp-dir {home}");
    // Port and size limit come from the command line while temp-dir and the recipe still come from
    // the file. With the limit at 20 the 11 bytes pass, and the recipe copies them into the image,
    // so the answer is the sketch itself.
    QTest::newRow("command line over INI file")
            << QStringList{QStringLiteral("--config"),
                           QStringLiteral("{config}"),
                           QStringLiteral("--port"),
                           QStringLiteral("{B}"),
                           QStringLiteral("--max-sketch-bytes"),
                           QStringLiteral("20")}
            << QStringLiteral("{B}") << QByteArray("eleven+byte") << octets
            << QByteArray("eleven+byte")
            << QStringLiteral("config {config}, port {B}, max-sketch-bytes 20, temp-dir {home}");
}

// Takes one row through a server's whole life: fill in the placeholders, start, compare stderr
// with the log file, send one compile request, then stop it.
void tst_CompileServerCli::portAndConfig()
{
    QFETCH(QStringList, args);
    QFETCH(QString, listensOn);
    QFETCH(QByteArray, sketch);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, answer);
    QFETCH(QString, changed);

    // The ports must differ. Were they equal, the row that overrides the file's port could not
    // show which of the two values won.
    const QString portA = QString::number(freePort());
    QString portB = QString::number(freePort());
    while (portB == portA)
        portB = QString::number(freePort());
    // Written for each row, also for the one that does not pass --config; its expected settings
    // line would not match if the server picked the file up unasked.
    const QString config = m_home->filePath(QStringLiteral("server.ini"));
    // The braces in the command are left for the server to fill in. The part after the semicolon
    // is a shell no-op that puts a comma into the command, which QSettings would split into a list
    // if the value were not quoted.
    QVERIFY(writeFile(config,
                      QStringLiteral("port=%1\n"
                                     "max-sketch-bytes=10\n"
                                     "temp-dir=%2\n"
                                     "[board.copy]\n"
                                     // Quoted, as a command with quotes or commas
                                     // must be for QSettings.
                                     "command=\"sh -c \\\"cat {sketch_file} >"
                                     " {output_dir}/image.bin; : a, b\\\"\"\n"
                                     "output=image.bin\n")
                              .arg(portA, m_home->path())
                              .toUtf8()));
    for (QString &arg : args) {
        arg.replace(QLatin1String("{A}"), portA)
                .replace(QLatin1String("{B}"), portB)
                .replace(QLatin1String("{config}"), config);
    }
    // replace() edits in place, hence the copy of the fetched value.
    const QString port = QString(listensOn)
                                 .replace(QLatin1String("{A}"), portA)
                                 .replace(QLatin1String("{B}"), portB);
    changed.replace(QLatin1String("{A}"), portA)
            .replace(QLatin1String("{B}"), portB)
            .replace(QLatin1String("{config}"), config)
            .replace(QLatin1String("{home}"), m_home->path());

    QProcess process;
    startServer(process, args);
    QVERIFY(process.waitForStarted(10000));
    // Collects all stderr output, because each read returns just what is new. A line that arrives
    // in two pieces is still found, and the polled conditions stay true when they are evaluated
    // again.
    QByteArray log;
    // The newline ends the port number; without it, port 4000 would also match a server on 40001.
    const QByteArray listening = "compile-server listening on 127.0.0.1:" + port.toLatin1() + '\n';
    QTRY_VERIFY2_WITH_TIMEOUT(
            (log += process.readAllStandardError()).contains(listening), log.constData(), 20000);
    // The log file tells the same, after the version and what was set.
    QFile logFile(m_home->filePath(QStringLiteral("state/boardlink/compile-server.log")));
    // Read once, without polling: the listening line must be in the file by the time it shows up
    // on stderr.
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QByteArray logged = logFile.readAll();
    // Each search begins where the previous line was found, so the three lines have to appear in
    // this order. The newline after the changed settings makes an additional setting at the end of
    // that line fail the test.
    int at = 0;
    for (const QByteArray &line :
         {QByteArray("compile-server " BOARDLINK_VERSION " starting"),
          ("settings that differ from the defaults: " + changed).toUtf8() + '\n',
          listening}) {
        at = logged.indexOf(line, at);
        QVERIFY2(at >= 0, (line + " not in order in:\n" + logged).constData());
    }

    httplib::Client client("127.0.0.1", port.toInt());
    client.set_read_timeout(60, 0);
    const auto reply = client.Post("/compiler", formBody("copy", sketch), formType());
    // The result is empty when no response came, so this has to stand before the first use of
    // reply.
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(QByteArray::fromStdString(reply->get_header_value("Content-Type")), type);
    // Compares the beginning alone, so a message may go on after the expected words.
    QVERIFY2(QByteArray::fromStdString(reply->body).startsWith(answer), reply->body.c_str());
    // Polled, since the client can have its answer before the child's log line reaches this
    // process.
    QTRY_VERIFY2_WITH_TIMEOUT(
            (log += process.readAllStandardError()).contains("POST /compiler 200 "),
            log.constData(),
            10000);

    // SIGTERM stops it cleanly.
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(20000));
    // A child killed by the signal itself would count as CrashExit. A normal exit with code 0
    // shows that the server handled SIGTERM and left on its own.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void tst_CompileServerCli::cpuQuota_data()
{
    // A cgroup tree as /sys/fs/cgroup has it: "folder=cpu.max" pairs.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QByteArray>("membership"); // as /proc/self/cgroup reads
    // The CPU count before any quota is applied; the next column is what is left of it.
    QTest::addColumn<int>("cpus");
    QTest::addColumn<int>("bound");

    const QByteArray inService = "0::/system.slice/lab.service\n";
    // In cpu.max the first number is the CPU time allowed per period and the second the period,
    // both in microseconds; "max" means no limit.
    QTest::newRow("no quota") << QStringList{QStringLiteral("system.slice/lab.service=max 100000")}
                              << inService << 8 << 8;
    // 400000 / 100000 = 4, which is below the 15 CPUs.
    QTest::newRow("four CPUs' worth")
            << QStringList{QStringLiteral("system.slice/lab.service=400000 100000")} << inService
            << 15 << 4;
    // 150000 / 100000 = 1.5, which becomes 2.
    QTest::newRow("a part of a CPU rounds up")
            << QStringList{QStringLiteral("system.slice/lab.service=150000 100000")} << inService
            << 15 << 2;
    // The service has no limit of its own, but its slice allows 200000 / 100000 = 2, so the
    // folders above it have to be read too.
    QTest::newRow("a parent's quota bounds its children")
            << QStringList{QStringLiteral("system.slice=200000 100000"),
                           QStringLiteral("system.slice/lab.service=max 100000")}
            << inService << 15 << 2;
    // 1600000 / 100000 = 16, yet 4 CPUs stay 4: a quota can lower the count but not raise it.
    QTest::newRow("a quota above the affinity mask")
            << QStringList{QStringLiteral("system.slice/lab.service=1600000 100000")} << inService
            << 4 << 4;
    // The cgroup v2 entry is the one starting with "0::". Without it there is no folder to look
    // up, and the count stays at 6.
    QTest::newRow("cgroup v1 only")
            << QStringList{} << QByteArray("4:cpu,cpuacct:/lab\n") << 6 << 6;
    // The folder x inside the tree allows one CPU. A result of 1 would mean that "/../x" had been
    // folded into "/x"; the count has to stay 6.
    QTest::newRow("a path out of the tree")
            << QStringList{QStringLiteral("x=100000 100000")} << QByteArray("0::/../x\n") << 6 << 6;
}

// Starts no child. It builds the row's tree below the temporary home and passes that folder in
// place of the real cgroup mount.
void tst_CompileServerCli::cpuQuota()
{
    QFETCH(QStringList, files);
    QFETCH(QByteArray, membership);
    QFETCH(int, cpus);
    QFETCH(int, bound);

    const QString root = m_home->filePath(QStringLiteral("cgroup"));
    for (const QString &file : files) {
        // The text before the equals sign is the folder and the rest is the content of its
        // cpu.max.
        const QString folder = root + QLatin1Char('/') + file.section(QLatin1Char('='), 0, 0);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeFile(folder + QStringLiteral("/cpu.max"),
                          file.section(QLatin1Char('='), 1).toUtf8() + '\n'));
    }
    QCOMPARE(CpuBudget::boundByQuota(cpus, root, membership), bound);
}

void tst_CompileServerCli::slotsFollowTheAffinityMask()
{
    // Pinned to one CPU, the server takes one slot, whatever the machine has.
    const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
    if (taskset.isEmpty())
        QSKIP("no taskset (util-linux)");
    // The environment is set up here again because startServer() launches the server directly,
    // while this test has to launch it through taskset.
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home->filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_home->filePath(QStringLiteral("state")));
    process.setProcessEnvironment(env);
    // taskset sets the mask and then replaces itself with the server, so the process id stays the
    // same and the SIGTERM below reaches the server.
    process.start(taskset,
                  {QStringLiteral("-c"),
                   QStringLiteral("0"),
                   QStringLiteral(COMPILE_SERVER_PATH),
                   QStringLiteral("--port"),
                   QStringLiteral("0"),
                   QStringLiteral("--warm-up"),
                   QStringLiteral("no")});
    QVERIFY(process.waitForStarted(10000));
    QByteArray log;
    // The port is left out of the match, as --port 0 leaves its choice to the system.
    QTRY_VERIFY2_WITH_TIMEOUT(
            (log += process.readAllStandardError()).contains("compile-server listening on"),
            log.constData(),
            20000);
    // The "; " in front keeps 11 or 21 slots from matching. There is no polling here, so this text
    // must be logged no later than the listening line.
    QVERIFY2(log.contains("; 1 compile slots,"), log.constData());
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(20000));
}

// Provides the QCoreApplication whose event handling the polled waits on the child rely on,
// without needing a display.
QTEST_GUILESS_MAIN(tst_CompileServerCli)
#include "tst_compileservercli.moc"
