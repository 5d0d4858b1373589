/*
 * Checks how a CompileOutcome passes one compile's result between threads: finish and raise are
 * called on the test's thread, wait mainly on worker threads. The table test settles precedence
 * without sleeping: a reply beats a raised flag, and a flag beats a passed deadline. The threaded
 * tests block in wait with a deadline that never comes, so only finish or raise can end it, and
 * the 60-second joins turn a lost wake-up into a failed check. Each worker is joined before its
 * stored result is read.
 */
#include "compileoutcome.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

// The hand-over of a compile's outcome from the main thread to the jobs that
// wait for it on their own threads: every waiter wakes on the outcome or on
// its own flag, never on a poll, and none misses a wake-up.
class tst_CompileOutcome : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void waitWithoutSleeping_data();
    void waitWithoutSleeping();
    void outcomeWakesASleepingWaiter();
    void flagWakesOnlyItsOwnWaiter();
    void oneOutcomeWakesEveryWaiter();
    void deadlineEndsTheWait();
};

Q_DECLARE_METATYPE(CompileOutcome::Wait)

void tst_CompileOutcome::waitWithoutSleeping_data()
{
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("raised");
    QTest::addColumn<CompileOutcome::Wait>("wait");
    using W = CompileOutcome::Wait;
    QTest::newRow("outcome there") << true << false << W::Replied;
    // A reply judged before the kill counts: the job goes on to its board.
    QTest::newRow("outcome, then the flag") << true << true << W::Replied;
    QTest::newRow("flag raised") << false << true << W::Cancelled;
    QTest::newRow("neither, deadline passed") << false << false << W::TimedOut;
}

void tst_CompileOutcome::waitWithoutSleeping()
{
    QFETCH(bool, finished);
    QFETCH(bool, raised);
    QFETCH(CompileOutcome::Wait, wait);
    CompileOutcome outcome;
    std::atomic<bool> cancelled{false};
    if (finished)
        outcome.finish("ok", "", "/build/sketch.ino.hex");
    if (raised)
        outcome.raise(cancelled);
    // A deadline of 0 has already passed, so wait must decide from the state at hand. The row with
    // both outcome and flag set shows which one wins.
    QCOMPARE(outcome.wait(QDeadlineTimer(0), cancelled), wait);
    // wait leaves the flag as it found it; here only raise sets it.
    QCOMPARE(cancelled.load(), raised);
}

void tst_CompileOutcome::outcomeWakesASleepingWaiter()
{
    CompileOutcome outcome;
    std::atomic<bool> cancelled{false};
    std::atomic<int> result{-1};
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        result = int(outcome.wait(QDeadlineTimer(QDeadlineTimer::Forever), cancelled));
    }));
    // Nothing orders the waiter's call to wait against finish below, so either may come first;
    // both orders must give Replied.
    waiter->start();
    outcome.finish("sketch.ino:1: error", "the compiler's lines", QString());
    // A missed wake-up would leave the waiter asleep for ever.
    QVERIFY(waiter->wait(60000));
    QCOMPARE(result.load(), int(CompileOutcome::Wait::Replied));
    QCOMPARE(outcome.verdict(), QString("sketch.ino:1: error"));
    QCOMPARE(outcome.detail(), QString("the compiler's lines"));
    QCOMPARE(outcome.image(), QString());
}

void tst_CompileOutcome::flagWakesOnlyItsOwnWaiter()
{
    CompileOutcome outcome;
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
    std::atomic<int> firstResult{-1};
    std::atomic<int> secondResult{-1};
    std::unique_ptr<QThread> a(QThread::create([&] {
        firstResult = int(outcome.wait(QDeadlineTimer(QDeadlineTimer::Forever), first));
    }));
    std::unique_ptr<QThread> b(QThread::create([&] {
        secondResult = int(outcome.wait(QDeadlineTimer(QDeadlineTimer::Forever), second));
    }));
    a->start();
    b->start();
    // Both jobs wait on one outcome, but raise names one job's flag: a returns Cancelled, while b,
    // whose flag is still false, has to stay in wait.
    outcome.raise(first);
    QVERIFY(a->wait(60000));
    QCOMPARE(firstResult.load(), int(CompileOutcome::Wait::Cancelled));
    // The other job still waits for the compile, and gets it.
    QVERIFY(!b->isFinished());
    outcome.finish("ok", QString(), "/build/sketch.ino.hex");
    QVERIFY(b->wait(60000));
    QCOMPARE(secondResult.load(), int(CompileOutcome::Wait::Replied));
    QCOMPARE(outcome.image(), QString("/build/sketch.ino.hex"));
}

void tst_CompileOutcome::oneOutcomeWakesEveryWaiter()
{
    CompileOutcome outcome;
    constexpr int kWaiters = 8;
    std::atomic<bool> flags[kWaiters] = {};
    std::atomic<int> replied{0};
    std::vector<std::unique_ptr<QThread>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // The lambda takes i by value, since the loop changes it while earlier threads may still
        // be picking their own flag.
        waiters.emplace_back(QThread::create([&, i] {
            if (outcome.wait(QDeadlineTimer(QDeadlineTimer::Forever), flags[i])
                == CompileOutcome::Wait::Replied)
                ++replied;
        }));
        waiters.back()->start();
    }
    outcome.finish("ok", QString(), "/build/sketch.ino.hex");
    for (const auto &waiter : waiters)
        QVERIFY(waiter->wait(60000));
    QCOMPARE(replied.load(), kWaiters);
}

void tst_CompileOutcome::deadlineEndsTheWait()
{
    CompileOutcome outcome;
    std::atomic<bool> cancelled{false};
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(outcome.wait(QDeadlineTimer(200), cancelled), CompileOutcome::Wait::TimedOut);
    // Lets the wait end up to 10 ms before its 200 ms are over.
    QVERIFY(clock.elapsed() >= 190);
}

QTEST_GUILESS_MAIN(tst_CompileOutcome)
#include "tst_compileoutcome.moc"
