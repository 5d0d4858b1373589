/*
 * Runs the built agent executable as a child process and checks it from outside, by its exit code,
 * output, log, files and WebSocket replies. A typical test makes a temporary home folder, launches
 * the agent there, reads the ports from its readiness lines, talks to it through PageClient, then
 * sends SIGTERM and waits for the exit. Processes given the same home share its configuration
 * files and instance lock, which is how a second start or a page command meets a running agent.
 */
#include "agentprocess.h"
#include "freeport.h"
#include "originlistfile.h"
#include "pageclient.h"
#include "ptydevice.h"
#include "serialcommands.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QSerialPort>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

#include <csignal>

// The agent executable as a user starts it.
class tst_Agent : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs these private slots as tests, in this order. A slot ending in _data supplies
    // the rows for the test of the same name, which then runs once per row. The helpers further
    // down are plain private functions, so they are not run as tests.
    void helpAndVersion_data();
    void helpAndVersion();
    void badOptionFails();
    void headlessServesLoopbackOnly();
    void readinessLines();
    void portClashEndsTheAgent_data();
    void portClashEndsTheAgent();
    void secondStartLeavesTheFirstAlone();
    void hostilePortNamesLeaveNoLock_data();
    void hostilePortNamesLeaveNoLock();
    void portTheUserMayNotOpenSaysWhy();
    void pageCommandsWithNoAgent_data();
    void pageCommandsWithNoAgent();
    void refusedPageGetsInByTheCommandItsLogNames();

private:
    // What every agent of these tests runs with: its user and system
    // configuration folders and its runtime folder in `home`, no display.
    static QProcessEnvironment environment(const QTemporaryDir &home);
    // The administrator's and the user's INI files in `home`.
    static QString adminFile(const QTemporaryDir &home);
    static QString userFile(const QTemporaryDir &home);
    // Runs the agent with `arguments` to its end; its exit code, or -1.
    static int
    runAgent(const QTemporaryDir &home, const QStringList &arguments, QString *out, QString *err);
    // The agent with `arguments`, its runtime folder in `home`.
    static void launch(QProcess &agent, const QTemporaryDir &home, const QStringList &arguments);
    // The same on ports it picks itself, and more arguments; the ports its
    // readiness lines name.
    static AgentProcess::Ports
    startAgent(QProcess &agent, const QTemporaryDir &home, const QStringList &more = {});
    // Lock files in the platform's lock folders whose holder was process `pid`.
    static QStringList locksOf(qint64 pid);
};

// Returns without waiting for the process to come up. The caller has to follow with readPorts() or
// waitForFinished(), which is where a failed start shows.
void tst_Agent::launch(QProcess &agent, const QTemporaryDir &home, const QStringList &arguments)
{
    // Environment and working directory take effect at start(), so both are set before it.
    agent.setProcessEnvironment(environment(home));
    agent.setWorkingDirectory(home.path());
    agent.start(AGENT_EXECUTABLE, arguments);
}

// Callers check the result, through ready() or a port other than 0, before they connect to it.
AgentProcess::Ports
tst_Agent::startAgent(QProcess &agent, const QTemporaryDir &home, const QStringList &more)
{
    launch(agent, home, AgentProcess::arguments(more));
    return AgentProcess::readPorts(agent);
}

QProcessEnvironment tst_Agent::environment(const QTemporaryDir &home)
{
    // Starts from the test's own environment, so PATH and library paths stay; insert() replaces a
    // value that was inherited.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.path());           // no user config file
    env.insert("XDG_CONFIG_DIRS", home.filePath("etc"));  // nor an administrator's
    env.insert("XDG_RUNTIME_DIR", home.path());           // the instance lock lives here
    env.insert("XDG_STATE_HOME", home.filePath("state")); // the default log file
    env.insert("BOARDLINK_EXTRA_PORTS", PtyDevice::liveDevicesVariable()); // the test's boards
    // Neither a Qt platform plugin chosen for the test run nor its X display reaches the agent.
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    return env;
}

QString tst_Agent::adminFile(const QTemporaryDir &home)
{
    // The "etc" part has to match XDG_CONFIG_DIRS in environment(), or the agent would not look at
    // the file the test wrote.
    return home.filePath("etc/boardlink/agent.ini");
}

QString tst_Agent::userFile(const QTemporaryDir &home)
{
    // There is no folder in between, because environment() makes home itself the XDG_CONFIG_HOME.
    return home.filePath("boardlink/agent.ini");
}

// Blocks for up to 30 seconds. On -1, which stands for a failed start, a timeout or a crash, `out`
// and `err` are left as they were, so compare the exit code before the texts.
int tst_Agent::runAgent(const QTemporaryDir &home,
                        const QStringList &arguments,
                        QString *out,
                        QString *err)
{
    QProcess agent;
    agent.setProcessEnvironment(environment(home));
    agent.setWorkingDirectory(home.path());
    agent.start(AGENT_EXECUTABLE, arguments);
    // The wait comes first because exitStatus() tells something only about a process that has
    // ended.
    if (!agent.waitForFinished(30000) || agent.exitStatus() != QProcess::NormalExit)
        return -1;
    *out = QString::fromLocal8Bit(agent.readAllStandardOutput());
    *err = QString::fromLocal8Bit(agent.readAllStandardError());
    return agent.exitCode();
}

// Compares the number in the first line of each LCK..* file with `pid`. A line that is no number
// reads as 0 and so matches no real process. Where one folder is a link to the other, a lock is
// found twice, which does not matter to a caller that expects an empty list.
QStringList tst_Agent::locksOf(qint64 pid)
{
    QStringList found;
    for (const QString &folder : {QStringLiteral("/var/lock"), QStringLiteral("/run/lock")}) {
        const QDir dir(folder);
        // A folder that does not exist gives an empty list, so systems with just one of the two
        // work as well.
        for (const QString &name : dir.entryList({"LCK..*"}, QDir::Files | QDir::System)) {
            QFile lock(dir.filePath(name));
            if (lock.open(QIODevice::ReadOnly) && lock.readLine().trimmed().toLongLong() == pid)
                found.append(dir.filePath(name));
        }
    }
    return found;
}

void tst_Agent::hostilePortNamesLeaveNoLock_data()
{
    QTest::addColumn<QString>("suffix"); // what follows the real device's name
    // The length 5 counts the zero byte and the four letters. Without it the text would end at the
    // zero byte, and the suffix would be empty.
    QTest::newRow("zero byte and more text") << QString::fromUtf8("\0tail", 5);
    QTest::newRow("zero byte at the end") << QString(QChar(0));
    QTest::newRow("tab") << "\t";
    QTest::newRow("line feed") << "\nx";
    QTest::newRow("escape sequence") << "\x1b[2J";
    QTest::newRow("delete") << "\x7f";
    // The suffix alone has 5001 characters, more than the 4096 bytes Linux allows for a path.
    QTest::newRow("longer than a path") << "/" + QString(5000, 'a');
}

// Tries the name twice on one connection, first with no port held and then beside the real device,
// and looks for leftovers once the agent has ended.
void tst_Agent::hostilePortNamesLeaveNoLock()
{
    QFETCH(QString, suffix);
    PtyDevice device;
    QVERIFY(device.isValid());
    const QString real = device.portName();
    // Code that passes this on as a C string would stop at a zero byte and reach the real device,
    // so in those rows a successful open would mean the name had been cut.
    const QString hostile = real + suffix;
    const auto open
            = [](const QString &port, int id) { return openCommand(port, "uno", 115200, id); };
    const auto close = [](const QString &port) { return closeCommand(port, "uno", 9); };

    QTemporaryDir home;
    QProcess agent;
    const quint16 port = startAgent(agent, home).passth;
    QVERIFY(port != 0);
    // Kept now because processId() is 0 once the process has ended, and the lock search below runs
    // after that.
    const qint64 pid = agent.processId();
    {
        // The inner block ends the page client before the agent is told to stop.
        PageClient page;
        QVERIFY(page.open(loopbackUrl(port)));
        // Refused as a port that cannot be opened, with the reason beside.
        QJsonObject reply = page.request(open(hostile, 1));
        QCOMPARE(reply.value("result").toString(), QString("fail"));
        // The message means "open failed".
        QCOMPARE(reply.value("message").toString(), QString("打开失败"));
        QVERIFY2(!reply.value("detail").toString().isEmpty(), "the refusal carries its reason");
        // The name comes back whole, with its control characters or its 5001 extra characters.
        QCOMPARE(reply.value("port").toString(), hostile);
        // The message says that this connection has no serial port open, so the failed open left
        // nothing held.
        QCOMPARE(page.request(close(hostile)).value("message").toString(),
                 QString("该websocket连接未打开串口"));

        // Beside a held port the name is another port's, and the real one stays usable.
        QCOMPARE(page.request(open(real, 2)).value("result").toString(), QString("ok"));
        // The message says that the port is wrong and that one connection can open only one port.
        // The agent thus took the name for a different port, not for the one already held.
        QCOMPARE(page.request(open(hostile, 3)).value("message").toString(),
                 QString("打开的串口号错误，一个连接只能打开一个串口"));
        // The message says that this port is not open in this connection; the real port stays
        // held.
        QCOMPARE(page.request(close(hostile)).value("message").toString(),
                 QString("该串口未在本连接中打开"));
        // A close that names no port is accepted, unlike the one before it with the hostile name.
        QCOMPARE(page.request(close(QString())).value("result").toString(), QString("ok"));
        QCOMPARE(page.request(open(hostile, 4)).value("result").toString(), QString("fail"));
    }

    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    // Looked up after the exit, so a match is a lock left behind and not one in use.
    QCOMPARE(locksOf(pid), QStringList());
    QSerialPort probe(real);
    // Opens the device from the test process, which fails if a lock or an exclusive hold on it
    // remains.
    QVERIFY2(probe.open(QIODevice::ReadWrite), qPrintable(probe.errorString()));
}

void tst_Agent::helpAndVersion_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("mentions");
    QTest::newRow("help") << "--help"
                          << QStringList{"--headless",
                                         "--listen",
                                         "--event-port",
                                         "--passth-port",
                                         "--allow-origin",
                                         "--config",
                                         "--allow-page",
                                         "--forget-page",
                                         "--list-pages"};
    // Asks for the program name alone, so a new version number does not break the row.
    QTest::newRow("version") << "--version" << QStringList{"boardlink-agent"};
}

// Both options have to print to standard output and end the process by themselves with exit code
// 0.
void tst_Agent::helpAndVersion()
{
    QFETCH(QString, option);
    QFETCH(QStringList, mentions);
    QProcess agent;
    agent.start(AGENT_EXECUTABLE, {option});
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), 0);
    const QString out = QString::fromLocal8Bit(agent.readAllStandardOutput());
    for (const QString &mention : mentions)
        QVERIFY2(out.contains(mention), qPrintable(mention));
}

void tst_Agent::badOptionFails()
{
    QProcess agent;
    agent.start(AGENT_EXECUTABLE, {"--headless", "--event-port", "not-a-port"});
    QVERIFY(agent.waitForFinished(30000));
    QVERIFY(agent.exitCode() != 0);
    // The message has to name the option, so an exit for some other reason does not pass.
    QVERIFY(agent.readAllStandardError().contains("event-port"));
}

// Connects over IPv4 and IPv6 loopback, has a foreign origin refused, then stops the agent and
// looks for the traces of all this in standard error and in the log file.
void tst_Agent::headlessServesLoopbackOnly()
{
    // Declared before the process: if a check returns early, the QProcess destructor kills the
    // agent before the folder is removed.
    QTemporaryDir home;
    QProcess agent;
    // The "logs" folder does not exist yet in the fresh home, so the agent has to create it for
    // the file to be readable below.
    const quint16 eventPort
            = startAgent(agent, home, {"--log-file", home.filePath("logs/agent.log")}).event;
    QVERIFY(eventPort != 0);

    PageClient v4, v6;
    const QUrl url4(QString("ws://127.0.0.1:%1").arg(eventPort));
    const QUrl url6(QString("ws://[::1]:%1").arg(eventPort));
    QVERIFY(v4.open(url4));
    QVERIFY(v6.open(url6));
    // The scanner runs at once: the machine's real port list arrives.
    QTRY_VERIFY_WITH_TIMEOUT(!v4.messagesWithKey("refreshComList").isEmpty(), 10000);
    // The QTRY macro keeps the event loop running while it waits, which the clients need in order
    // to receive messages.
    QTRY_VERIFY_WITH_TIMEOUT(!v6.messagesWithKey("refreshComList").isEmpty(), 10000);
    // first() needs a non-empty list, which the waits above have ensured.
    QVERIFY(v4.messages().first().value("data").isArray());

    // The argument is the origin this client presents in its handshake; open() gives false when
    // the agent refuses it.
    PageClient foreign("http://evil.example");
    QVERIFY(!foreign.open(url4));

    ::kill(pid_t(agent.processId()), SIGTERM);
    QVERIFY(agent.waitForFinished(30000));
    // Qt reports a process ended by an unhandled signal as CrashExit, so NormalExit shows that the
    // agent caught SIGTERM and shut down by itself.
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), 0);
    const QByteArray log = agent.readAllStandardError();
    QVERIFY2(log.contains("refused handshake from origin http://evil.example"), log.constData());
    // These two texts belong to the shutdown, so the log is read after the process has ended.
    QVERIFY2(log.contains("~MainWindow"), log.constData());
    QVERIFY2(log.contains("~comScan"), log.constData());
    // The log file holds the same lines.
    QFile file(home.filePath("logs/agent.log"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray logged = file.readAll();
    QVERIFY2(logged.contains("refused handshake from origin http://evil.example"),
             logged.constData());
    QVERIFY(logged.contains("~comScan"));
}

void tst_Agent::readinessLines()
{
    QTemporaryDir home;
    QProcess agent;
    const QString logFile = home.filePath("logs/agent.log");
    const AgentProcess::Ports ports
            = startAgent(agent, home, {"--page-port", "0", "--log-file", logFile});
    QVERIFY(ports.ready());
    const quint16 event = ports.event;
    const quint16 passth = ports.passth;
    const QStringList lines = ports.lines;
    QCOMPARE(lines,
             QStringList({QString("event channel listening on ws://127.0.0.1:%1 and ws://[::1]:%1")
                                  .arg(event),
                          QString("passthrough channel listening on ws://127.0.0.1:%1 and "
                                  "ws://[::1]:%1")
                                  .arg(passth)}));
    // The log file tells the same, after the version and what was set.
    QFile file(logFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(file.readAll());
    // The ports appear here as they were asked for, 0, while the readiness lines show the ones
    // actually in use.
    const QString settings = QString("settings that differ from the defaults: headless true, "
                                     "event-port 0, passth-port 0, page-port 0, log-file %1")
                                     .arg(logFile);
    // Each search starts where the previous line was found, which checks the order and lets other
    // log lines stand between. If the version line is at 30, the settings line has to be at 30 or
    // later.
    int at = 0;
    for (const QString &line :
         QStringList{QString("boardlink-agent " BOARDLINK_VERSION " starting"), settings} + lines) {
        at = logged.indexOf(line, at);
        QVERIFY2(at >= 0, qPrintable(line + " not in order in:\n" + logged));
    }
    ::kill(pid_t(agent.processId()), SIGTERM);
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.exitCode(), 0);
}

// One row per channel: `eventTaken` picks the option that gets the occupied port, and `channel` is
// the word expected in the error.
void tst_Agent::portClashEndsTheAgent_data()
{
    QTest::addColumn<bool>("eventTaken");
    QTest::addColumn<QString>("channel");
    QTest::newRow("event port taken") << true << "event";
    QTest::newRow("passthrough port taken") << false << "passthrough";
}

void tst_Agent::portClashEndsTheAgent()
{
    QFETCH(bool, eventTaken);
    QFETCH(QString, channel);
    // Another program on both loopback addresses of one channel's port.
    QTcpServer holder;
    // Port 0 lets the system pick a free one. The server has to stay in scope until the agent has
    // ended, or the port would be free again.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    const QString taken = QString::number(holder.serverPort());
    QTemporaryDir home;
    QProcess agent;
    // The other channel gets port 0, so it cannot be the one that clashes.
    launch(agent,
           home,
           {"--headless",
            "--event-port",
            eventTaken ? taken : "0",
            "--passth-port",
            eventTaken ? "0" : taken});
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QVERIFY(agent.exitCode() != 0);
    const QString errors = QString::fromLocal8Bit(agent.readAllStandardError());
    // With port 40123 taken, the second row expects "passthrough channel cannot listen on port
    // 40123".
    const QString expected = QString("%1 channel cannot listen on port %2").arg(channel).arg(taken);
    QVERIFY2(errors.contains(expected), qPrintable(errors));
}

// Three agents use one home in turn: the second meets a live lock and gives way, the third meets
// the lock of a killed process and starts.
void tst_Agent::secondStartLeavesTheFirstAlone()
{
    QTemporaryDir home;
    QProcess first;
    const quint16 event = startAgent(first, home).event;
    QVERIFY(event != 0);

    // The same settings find the first through its instance lock.
    QProcess second;
    launch(second, home, AgentProcess::arguments());
    QVERIFY(second.waitForFinished(30000));
    // Finding an agent already running counts as success, not as an error.
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()).trimmed(),
             QString("boardlink is already running (pid %1)").arg(first.processId()));

    // The first still serves pages.
    PageClient page;
    QVERIFY(page.open(QUrl(QString("ws://127.0.0.1:%1").arg(event))));
    QCOMPARE(first.state(), QProcess::Running);

    // A crash leaves the lock and the socket behind; they do not block the next start.
    ::kill(pid_t(first.processId()), SIGKILL);
    // SIGKILL cannot be caught, so the agent has no chance to clean up. The wait also collects the
    // dead child; until then its process number would still exist, and the lock could look held.
    QVERIFY(first.waitForFinished(30000));
    // Makes sure the third start really meets a leftover lock file.
    QVERIFY(QFile::exists(home.filePath("boardlink-agent-0-0.lock")));
    QProcess third;
    QVERIFY(startAgent(third, home).ready());
    ::kill(pid_t(third.processId()), SIGTERM);
    QVERIFY(third.waitForFinished(30000));
}

void tst_Agent::portTheUserMayNotOpenSaysWhy()
{
    // A pseudo-terminal belongs to root with mode 620: a user outside its
    // group may not open it, as with a board's port outside "dialout".
    if (::geteuid() != 0 || QStandardPaths::findExecutable("runuser").isEmpty())
        QSKIP("needs root and runuser, to run the agent as the user nobody");
    PtyDevice device;
    QVERIFY(device.isValid());
    // The result points to storage that a later lookup may overwrite, so its ids are used right
    // away.
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        QSKIP("no user nobody here");
    // The agent's home and runtime folder, its own as a user's are (Qt takes
    // a runtime folder only when it is the user's and private).
    QTemporaryDir home;
    QVERIFY(::chown(QFile::encodeName(home.path()).constData(), nobody->pw_uid, nobody->pw_gid)
            == 0);
    QVERIFY(QFile::setPermissions(
            home.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QProcess agent;
    // Built apart from environment() because the agent runs as another user here; HOME is set too,
    // as it would otherwise inherit that of the test.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", home.path());
    env.insert("BOARDLINK_EXTRA_PORTS", PtyDevice::liveDevicesVariable()); // listed, not openable
    env.remove("DISPLAY");
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(home.path());
    // "--" ends the options of runuser, so the ones after the executable go to the agent.
    agent.start("runuser",
                {"-u",
                 "nobody",
                 "--",
                 AGENT_EXECUTABLE,
                 "--headless",
                 "--log-file",
                 "",
                 "--event-port",
                 "0",
                 "--passth-port",
                 "0"});
    const AgentProcess::Ports ready = AgentProcess::readPorts(agent);
    // An agent that has already ended means the machine cannot run it as this user, so the test is
    // skipped. One that still runs without becoming ready fails at the next check.
    if (!ready.ready() && agent.state() != QProcess::Running)
        QSKIP(qPrintable("the agent does not run as nobody here: "
                         + QString::fromLocal8Bit(agent.readAllStandardError()).right(600)));
    QVERIFY(ready.ready());
    const quint16 passth = ready.passth;

    PageClient page;
    QVERIFY(page.open(QUrl(QString("ws://127.0.0.1:%1").arg(passth))));
    const QJsonObject reply = page.request({{"funcKey", "openSerial"},
                                            {"port", device.portName()},
                                            {"portType", "uno"},
                                            {"baudRate", 115200},
                                            {"id", 1}});
    QCOMPARE(reply.value("message").toString(), QString("打开失败"));
    const QString detail = reply.value("detail").toString();
    // Only the start is compared, so the agent may add more advice after it.
    QVERIFY2(detail.startsWith("this user is not allowed to open " + device.portName()
                               + ": add your user to the dialout group"),
             qPrintable(detail));
    ::kill(pid_t(agent.processId()), SIGTERM);
    QVERIFY(agent.waitForFinished(30000));
}

void tst_Agent::pageCommandsWithNoAgent_data()
{
    // In the texts, ADMIN and USER stand for the two files' paths.
    QTest::addColumn<QStringList>("arguments");
    // In these rows 0 means done or already so, 1 a refused origin and 2 a wrong use of the
    // options.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");          // the whole standard output
    QTest::addColumn<QString>("error");        // a part of standard error
    QTest::addColumn<QStringList>("userList"); // afterwards
    const QStringList mine{"https://mine.example"};
    const QString none;

    QTest::newRow("list") << QStringList{"--list-pages", "--allow-origin", "https://cli.example"}
                          << 0
                          << "https://school.example  administrator (ADMIN)\n"
                             "https://mine.example    user (USER)\n"
                             "https://cli.example     command line\n"
                          << none << mine;
    // Scheme and host become lower case, and the default port 443 and the closing slash are
    // dropped, so the stored entry has the form a browser sends as the origin.
    QTest::newRow("allow, as typed")
            << QStringList{"--allow-page", "HTTPS://IDE.Example:443/"} << 0
            << "allowed https://ide.example\nno agent running; takes effect at its next start\n"
            << none << QStringList{"https://mine.example", "https://ide.example"};
    // Plain http is accepted for a name under localhost, and its port stays because it is not the
    // default.
    QTest::newRow("allow http on this computer")
            << QStringList{"--allow-page", "http://ide.localhost:5173"} << 0
            << "allowed http://ide.localhost:5173\n"
               "no agent running; takes effect at its next start\n"
            << none << QStringList{"https://mine.example", "http://ide.localhost:5173"};
    // An origin that is already allowed is not added to the user's list a second time.
    QTest::newRow("allow the administrator's")
            << QStringList{"--allow-page", "https://school.example"} << 0
            << "https://school.example is allowed already: administrator (ADMIN)\n"
            << none << mine;
    QTest::newRow("allow this computer's own")
            << QStringList{"--allow-page", "http://localhost:3000"} << 0
            << "http://localhost:3000 is served from this computer and allowed already\n"
            << none << mine;
    QTest::newRow("allow plain http elsewhere")
            << QStringList{"--allow-page", "http://ide.example"} << 1 << none
            << "anyone on the network path can change it; an administrator can list it in ADMIN"
            << mine;
    QTest::newRow("allow null") << QStringList{"--allow-page", "null"} << 1 << none
                                << "an administrator can list it in ADMIN" << mine;
    QTest::newRow("allow no origin") << QStringList{"--allow-page", "ide.example"} << 1 << none
                                     << "\"ide.example\" is no origin" << mine;
    // The closing slash is ignored here as well, so the entry is found and the list ends up empty.
    QTest::newRow("forget the user's")
            << QStringList{"--forget-page", "https://mine.example/"} << 0
            << "forgot https://mine.example\nno agent running; takes effect at its next start\n"
            << none << QStringList{};
    QTest::newRow("forget the administrator's")
            << QStringList{"--forget-page", "https://school.example"} << 1 << none
            << "allowed by the administrator in ADMIN; only the administrator can remove it"
            << mine;
    // Nothing is carried out when two commands come together: the user's list stays as it was.
    QTest::newRow("two commands") << QStringList{"--allow-page",
                                                 "https://ide.example",
                                                 "--list-pages"}
                                  << 2 << none << "give one page command" << mine;
}

void tst_Agent::pageCommandsWithNoAgent()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, error);
    QFETCH(QStringList, userList);
    QTemporaryDir home;
    OriginListFile::write(adminFile(home), {"https://school.example"});
    OriginListFile::write(userFile(home), {"https://mine.example"});
    // Takes its text by value because replace() changes it in place. The paths are known only now,
    // since each row gets a new home.
    const auto paths = [&home](QString text) {
        return text.replace("ADMIN", adminFile(home)).replace("USER", userFile(home));
    };

    QString stdOut, stdErr;
    QCOMPARE(runAgent(home, arguments, &stdOut, &stdErr), exitCode);
    QCOMPARE(stdOut, paths(out));
    // Just a part is looked for, so a row with no expected error passes whatever standard error
    // holds, whereas standard output has to match exactly.
    QVERIFY2(stdErr.contains(paths(error)), qPrintable(stdErr));
    QCOMPARE(OriginListFile::read(userFile(home)), userList);
    // None of the commands may change the administrator's file.
    QCOMPARE(OriginListFile::read(adminFile(home)), QStringList{"https://school.example"});
}

// Follows one origin through a single run of the agent: refused, allowed by the command from the
// log, then forgotten and refused again.
void tst_Agent::refusedPageGetsInByTheCommandItsLogNames()
{
    QTemporaryDir home;
    // Ports chosen here: the advice names them, as it names any but the defaults.
    const quint16 event = freePort();
    const quint16 passth = freePort();
    QProcess agent;
    launch(agent,
           home,
           {"--headless",
            "--event-port",
            QString::number(event),
            "--passth-port",
            QString::number(passth),
            "--log-file",
            ""});
    QVERIFY(AgentProcess::readPorts(agent).ready());
    const QUrl url(QString("ws://127.0.0.1:%1").arg(event));
    QString log;
    // The line that follows the refusal of `origin` in the agent's log;
    // empty when none came.
    const auto adviceFor = [&](const QString &origin) {
        const QString refusal = "refused handshake from origin " + origin + '\n';
        // qWaitFor() runs the event loop, through which the agent's output arrives. Each read
        // returns just the new bytes, so they are collected in `log` until the refusal and one
        // complete line after it are there.
        const bool logged = QTest::qWaitFor(
                [&] {
                    log += QString::fromLocal8Bit(agent.readAllStandardError());
                    const int at = log.indexOf(refusal);
                    return at != -1 && log.indexOf('\n', at + refusal.size()) != -1;
                },
                20000);
        // An empty result fails the caller's text checks, which then show it.
        if (!logged)
            return QString();
        const int start = log.indexOf(refusal) + refusal.size();
        const QString line = log.mid(start, log.indexOf('\n', start) - start);
        // Cuts the log behind the line found, so a later refusal of the same origin is not
        // mistaken for this one. With the text after the refusal starting at 160 and the next line
        // feed at 250, the line has 90 characters and the log goes on from 250.
        log = log.mid(start + line.size());
        return line;
    };

    // Never asked about, so the log says why.
    const QList<QPair<QString, QString>> notAskable{
            {"http://ide.example",
             "its page comes over plain http from another computer, so anyone on the network "
             "path can change it"},
            {"null", "the origin \"null\" is what pages opened from a file or in a sandbox send"}};
    for (const auto &[origin, why] : notAskable) {
        PageClient page(origin);
        QVERIFY(!page.open(url));
        const QString notAsked = adviceFor(origin);
        QVERIFY2(notAsked.contains(origin + " was not asked about: " + why)
                         && notAsked.endsWith("; an administrator can list it in "
                                              + adminFile(home)),
                 qPrintable(notAsked));
    }

    PageClient refused("https://ide.example");
    QVERIFY(!refused.open(url));
    const QString advice = adviceFor("https://ide.example");
    const QString command = QString("boardlink-agent --allow-page https://ide.example "
                                    "--event-port %1 --passth-port %2")
                                    .arg(event)
                                    .arg(passth);
    // The command has to end the line, so that it can be copied as it stands.
    QVERIFY2(advice.endsWith("to allow https://ide.example, run: " + command), qPrintable(advice));

    // The command as the log gives it, with no restart of the agent.
    QString out, err;
    // mid(1) drops the program name, because runAgent() starts the executable itself. Splitting at
    // spaces works because none of the arguments contains one.
    QCOMPARE(runAgent(home, command.split(' ').mid(1), &out, &err), 0);
    QCOMPARE(out,
             QString("allowed https://ide.example\nthe running agent (pid %1) now accepts it\n")
                     .arg(agent.processId()));
    // A new client with the same origin gets in while the same agent process goes on running.
    PageClient allowed("https://ide.example");
    QVERIFY(allowed.open(url));
    QCOMPARE(OriginListFile::read(userFile(home)), QStringList{"https://ide.example"});

    // Repeats the ports of the running agent, as the advised command does.
    QCOMPARE(runAgent(home,
                      {"--forget-page",
                       "https://ide.example",
                       "--event-port",
                       QString::number(event),
                       "--passth-port",
                       QString::number(passth)},
                      &out,
                      &err),
             0);
    QCOMPARE(out,
             QString("forgot https://ide.example\nthe running agent (pid %1) now refuses it\n")
                     .arg(agent.processId()));
    PageClient forgotten("https://ide.example");
    QVERIFY(!forgotten.open(url));
    QCOMPARE(agent.state(), QProcess::Running);

    ::kill(pid_t(agent.processId()), SIGTERM);
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.exitCode(), 0);
}

// Gives the tests an event loop without a GUI, so they need no display. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_Agent)
#include "tst_agent.moc"
