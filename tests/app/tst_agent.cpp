#include "pageclient.h"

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

private:
    static quint16 freePort();
};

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
                 QString::number(freePort())});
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
}

QTEST_GUILESS_MAIN(tst_Agent)
#include "tst_agent.moc"
