#include "singleinstance.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <future>
#include <thread>

// The one-instance lock and the request a later start sends (a lock left by a
// crash is tried on the real agent, in tst_agent).
class tst_SingleInstance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void laterStartFindsTheFirstAndAsksItToShow();
    void foreignTextOnTheSocketIsNoRequest();

private:
    QTemporaryDir m_runtime;
};

void tst_SingleInstance::initTestCase()
{
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

void tst_SingleInstance::laterStartFindsTheFirstAndAsksItToShow()
{
    SingleInstance first(QStringLiteral("ask"));
    QVERIFY(first.claim());
    QSignalSpy shown(&first, &SingleInstance::showRequested);

    // The later start blocks while it asks, so it runs beside the event loop
    // that lets the first one answer.
    auto later = std::async(std::launch::async, [] {
        SingleInstance second(QStringLiteral("ask"));
        const bool claimed = second.claim();
        const bool asked = !claimed && second.askRunningToShow(20000);
        return std::make_tuple(claimed, second.runningPid(), asked);
    });
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(later.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             30000);
    const auto [claimed, pid, asked] = later.get();
    QVERIFY(!claimed);
    QCOMPARE(pid, QCoreApplication::applicationPid());
    QVERIFY(asked);
}

void tst_SingleInstance::foreignTextOnTheSocketIsNoRequest()
{
    SingleInstance first(QStringLiteral("foreign"));
    QVERIFY(first.claim());
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    QLocalSocket socket;
    socket.connectToServer(m_runtime.filePath(QStringLiteral("foreign.socket")));
    QVERIFY(socket.waitForConnected(10000));
    socket.write(QByteArray(200, 'x')); // no line, longer than any request
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, 30000);
    QCOMPARE(shown.count(), 0);
}

QTEST_GUILESS_MAIN(tst_SingleInstance)
#include "tst_singleinstance.moc"
