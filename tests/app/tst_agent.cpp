#include "pageclient.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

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

private:
    static quint16 freePort();
    // A headless agent on the given ports, its runtime folder in `home`.
    static void
    startAgent(QProcess &agent, const QTemporaryDir &home, quint16 event, quint16 passth);
    static QStringList readLines(QProcess &agent, int count);
};

void tst_Agent::startAgent(QProcess &agent,
                           const QTemporaryDir &home,
                           quint16 event,
                           quint16 passth)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.path()); // no user config file
    env.insert("XDG_RUNTIME_DIR", home.path()); // the instance lock lives here
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(home.path());
    agent.start(AGENT_EXECUTABLE,
                {"--headless",
                 "--event-port",
                 QString::number(event),
                 "--passth-port",
                 QString::number(passth)});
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
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.path()); // no user config file
    env.remove("QT_QPA_PLATFORM");              // headless needs no platform of its own
    env.remove("DISPLAY");
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(home.path());
    agent.start(AGENT_EXECUTABLE,
                {"--headless",
                 "--event-port",
                 QString::number(eventPort),
                 "--passth-port",
                 QString::number(freePort()),
                 "--log-file",
                 home.filePath("logs/agent.log")});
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

QTEST_GUILESS_MAIN(tst_Agent)
#include "tst_agent.moc"
