#include "pageclient.h"
#include "ptydevice.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <csignal>

// The agent executable as a user starts it.
class tst_Agent : public QObject
{
    Q_OBJECT
private Q_SLOTS:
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

private:
    static quint16 freePort();
    // A headless agent on the given ports, its runtime folder in `home`;
    // `more` goes on its command line too.
    static void startAgent(QProcess &agent,
                           const QTemporaryDir &home,
                           quint16 event,
                           quint16 passth,
                           const QStringList &more = {});
    // The same on free ports; the passthrough port in `passthPort`.
    static bool startAgent(QProcess &agent, const QTemporaryDir &home, quint16 *passthPort);
    static QStringList readLines(QProcess &agent, int count);
    // Lock files in the platform's lock folders whose holder was process `pid`.
    static QStringList locksOf(qint64 pid);
};

void tst_Agent::startAgent(QProcess &agent,
                           const QTemporaryDir &home,
                           quint16 event,
                           quint16 passth,
                           const QStringList &more)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.path()); // no user config file
    env.insert("XDG_RUNTIME_DIR", home.path()); // the instance lock lives here
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(home.path());
    agent.start(AGENT_EXECUTABLE,
                QStringList{"--headless",
                            "--event-port",
                            QString::number(event),
                            "--passth-port",
                            QString::number(passth)}
                        + more);
}

QStringList tst_Agent::readLines(QProcess &agent, int count)
{
    QStringList lines;
    QDeadlineTimer deadline(30000);
    while (lines.size() < count && !deadline.hasExpired()) {
        if (!agent.canReadLine() && !agent.waitForReadyRead(int(deadline.remainingTime())))
            break;
        while (agent.canReadLine() && lines.size() < count)
            lines.append(QString::fromUtf8(agent.readLine()).trimmed());
    }
    return lines;
}

quint16 tst_Agent::freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool tst_Agent::startAgent(QProcess &agent, const QTemporaryDir &home, quint16 *passthPort)
{
    *passthPort = freePort();
    startAgent(agent, home, freePort(), *passthPort);
    return agent.waitForStarted(30000);
}

QStringList tst_Agent::locksOf(qint64 pid)
{
    QStringList found;
    for (const QString &folder : {QStringLiteral("/var/lock"), QStringLiteral("/run/lock")}) {
        const QDir dir(folder);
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
    QTest::newRow("zero byte and more text") << QString::fromUtf8("\0tail", 5);
    QTest::newRow("zero byte at the end") << QString(QChar(0));
    QTest::newRow("tab") << "\t";
    QTest::newRow("line feed") << "\nx";
    QTest::newRow("escape sequence") << "\x1b[2J";
    QTest::newRow("delete") << "\x7f";
    QTest::newRow("longer than a path") << "/" + QString(5000, 'a');
}

void tst_Agent::hostilePortNamesLeaveNoLock()
{
    QFETCH(QString, suffix);
    PtyDevice device;
    QVERIFY(device.isValid());
    const QString real = device.portName();
    const QString hostile = real + suffix;
    const auto open = [](const QString &port, int id) {
        return QJsonObject{{"funcKey", "openSerial"},
                           {"port", port},
                           {"portType", "uno"},
                           {"baudRate", 115200},
                           {"id", id}};
    };
    const auto close = [](const QString &port) {
        return QJsonObject{
                {"funcKey", "closeSerial"}, {"port", port}, {"portType", "uno"}, {"id", 9}};
    };

    QTemporaryDir home;
    QProcess agent;
    quint16 port = 0;
    QVERIFY(startAgent(agent, home, &port));
    const qint64 pid = agent.processId();
    {
        PageClient page;
        QTRY_VERIFY_WITH_TIMEOUT(page.open(QUrl(QString("ws://127.0.0.1:%1").arg(port)), 500),
                                 30000);
        // Refused as a port that cannot be opened, with the reason beside.
        QJsonObject reply = page.request(open(hostile, 1));
        QCOMPARE(reply.value("result").toString(), QString("fail"));
        QCOMPARE(reply.value("message").toString(), QString("打开失败"));
        QVERIFY2(!reply.value("detail").toString().isEmpty(), "the refusal carries its reason");
        QCOMPARE(reply.value("port").toString(), hostile);
        QCOMPARE(page.request(close(hostile)).value("message").toString(),
                 QString("该websocket连接未打开串口"));

        // Beside a held port the name is another port's, and the real one stays usable.
        QCOMPARE(page.request(open(real, 2)).value("result").toString(), QString("ok"));
        QCOMPARE(page.request(open(hostile, 3)).value("message").toString(),
                 QString("打开的串口号错误，一个连接只能打开一个串口"));
        QCOMPARE(page.request(close(hostile)).value("message").toString(),
                 QString("该串口未在本连接中打开"));
        QCOMPARE(page.request(close(QString())).value("result").toString(), QString("ok"));
        QCOMPARE(page.request(open(hostile, 4)).value("result").toString(), QString("fail"));
    }

    ::kill(pid_t(pid), SIGTERM);
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(locksOf(pid), QStringList());
    QSerialPort probe(real);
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
                                         "--config"};
    QTest::newRow("version") << "--version" << QStringList{"boardlink-agent"};
}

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
    QVERIFY(agent.readAllStandardError().contains("event-port"));
}

void tst_Agent::headlessServesLoopbackOnly()
{
    QTemporaryDir home;
    const quint16 eventPort = freePort();
    QProcess agent;
    startAgent(agent, home, eventPort, freePort(), {"--log-file", home.filePath("logs/agent.log")});
    QVERIFY(agent.waitForStarted(30000));

    PageClient v4, v6;
    const QUrl url4(QString("ws://127.0.0.1:%1").arg(eventPort));
    const QUrl url6(QString("ws://[::1]:%1").arg(eventPort));
    QTRY_VERIFY_WITH_TIMEOUT(v4.open(url4, 500), 30000);
    QVERIFY(v6.open(url6));
    // The scanner runs at once: the machine's real port list arrives.
    QTRY_VERIFY_WITH_TIMEOUT(!v4.messagesWithKey("refreshComList").isEmpty(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!v6.messagesWithKey("refreshComList").isEmpty(), 10000);
    QVERIFY(v4.messages().first().value("data").isArray());

    PageClient foreign("http://evil.example");
    QVERIFY(!foreign.open(url4));

    ::kill(pid_t(agent.processId()), SIGTERM);
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), 0);
    const QByteArray log = agent.readAllStandardError();
    QVERIFY2(log.contains("refused handshake from origin http://evil.example"), log.constData());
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
    const quint16 event = freePort();
    const quint16 passth = freePort();
    QProcess agent;
    startAgent(agent, home, event, passth);
    const QStringList lines = readLines(agent, 2);
    QCOMPARE(lines,
             QStringList({QString("event channel listening on ws://127.0.0.1:%1 and ws://[::1]:%1")
                                  .arg(event),
                          QString("passthrough channel listening on ws://127.0.0.1:%1 and "
                                  "ws://[::1]:%1")
                                  .arg(passth)}));
    ::kill(pid_t(agent.processId()), SIGTERM);
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.exitCode(), 0);
}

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
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    const quint16 taken = holder.serverPort();
    const quint16 free = freePort();
    QTemporaryDir home;
    QProcess agent;
    startAgent(agent, home, eventTaken ? taken : free, eventTaken ? free : taken);
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QVERIFY(agent.exitCode() != 0);
    const QString errors = QString::fromLocal8Bit(agent.readAllStandardError());
    const QString expected = QString("%1 channel cannot listen on port %2").arg(channel).arg(taken);
    QVERIFY2(errors.contains(expected), qPrintable(errors));
}

void tst_Agent::secondStartLeavesTheFirstAlone()
{
    QTemporaryDir home;
    const quint16 event = freePort();
    const quint16 passth = freePort();
    QProcess first;
    startAgent(first, home, event, passth);
    QCOMPARE(readLines(first, 2).size(), 2);

    QProcess second;
    startAgent(second, home, event, passth);
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()).trimmed(),
             QString("boardlink is already running (pid %1)").arg(first.processId()));

    // The first still serves pages.
    PageClient page;
    QVERIFY(page.open(QUrl(QString("ws://127.0.0.1:%1").arg(event))));
    QCOMPARE(first.state(), QProcess::Running);

    // A crash leaves the lock and the socket behind; they do not block the next start.
    ::kill(pid_t(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(30000));
    QVERIFY(QFile::exists(
            home.filePath(QString("boardlink-agent-%1-%2.lock").arg(event).arg(passth))));
    QProcess third;
    startAgent(third, home, event, passth);
    QCOMPARE(readLines(third, 2).size(), 2);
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
    QTemporaryDir home;
    QVERIFY(QFile::setPermissions(home.path(), QFileDevice::Permissions(0x7777)));
    const quint16 passth = freePort();
    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", home.path());
    env.remove("DISPLAY");
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(home.path());
    agent.start("runuser",
                {"-u",
                 "nobody",
                 "--",
                 AGENT_EXECUTABLE,
                 "--headless",
                 "--log-file",
                 "",
                 "--event-port",
                 QString::number(freePort()),
                 "--passth-port",
                 QString::number(passth)});
    const QStringList ready = readLines(agent, 2);
    if (ready.size() < 2 && agent.state() != QProcess::Running)
        QSKIP(qPrintable("the agent does not run as nobody here: "
                         + QString::fromLocal8Bit(agent.readAllStandardError()).left(300)));
    QCOMPARE(ready.size(), 2);

    PageClient page;
    QVERIFY(page.open(QUrl(QString("ws://127.0.0.1:%1").arg(passth))));
    const QJsonObject reply = page.request({{"funcKey", "openSerial"},
                                            {"port", device.portName()},
                                            {"portType", "uno"},
                                            {"baudRate", 115200},
                                            {"id", 1}});
    QCOMPARE(reply.value("message").toString(), QString("打开失败"));
    const QString detail = reply.value("detail").toString();
    QVERIFY2(detail.startsWith("this user is not allowed to open " + device.portName()
                               + ": add your user to the dialout group"),
             qPrintable(detail));
    ::kill(pid_t(agent.processId()), SIGTERM);
    QVERIFY(agent.waitForFinished(30000));
}

QTEST_GUILESS_MAIN(tst_Agent)
#include "tst_agent.moc"
