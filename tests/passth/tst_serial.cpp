/*
 * Drives serial, a worker thread around one port, against pseudo-terminals and checks its result
 * codes, delivery in both directions, loss of the device and wake-up from an unlimited wait. The
 * usual path is openSerialPort() on the test thread, then start(); from then on received bytes
 * come out through sendSerialMsg on the worker thread, and writeSerial() queues bytes for the
 * device. Handlers are connected directly, so they run in whichever thread emits. DeviceNudge and
 * waitsWithNoLimit() serve the wake-up test.
 */
#include "logcapture.h"
#include "ptydevice.h"
#include "serial.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

// Sends one byte from the device after a long while unless cancelled first.
// A worker that missed its wake-up sleeps on a silent port until the device
// speaks, so without this a test of the wake-up would hang instead of fail.
class DeviceNudge
{
public:
    // The thread starts at once and keeps a reference to the device, so the device must outlive
    // this object.
    explicit DeviceNudge(PtyDevice &device, std::chrono::seconds after = std::chrono::seconds(25))
        : m_thread([this, &device, after] {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate makes a cancel that comes before the wait count as well, and ignores
            // spurious wake-ups. A false result means the time ran out with m_done still unset.
            if (!m_cancelled.wait_for(lock, after, [this] { return m_done; })) {
                m_fired = true;
                device.sendSome("!");
            }
        })
    {}
    ~DeviceNudge() { cancel(); }
    DeviceNudge(const DeviceNudge &) = delete;
    DeviceNudge &operator=(const DeviceNudge &) = delete;

    // True if the device had to speak to end the wait.
    bool cancel()
    {
        {
            // The flag is set under the mutex so that the thread cannot test it, miss the
            // notification and then sleep for the full time. The inner block releases the mutex
            // before the join, because the thread needs it again to leave its wait.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cancelled.notify_all();
        // The destructor calls cancel() again after an explicit call, and joining a thread twice
        // is an error.
        if (m_thread.joinable())
            m_thread.join();
        // Needs no lock, since the only thread that writes m_fired has ended by now.
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cancelled;
    bool m_done = false;
    bool m_fired = false;
    // Declared last because members are built in declaration order: the thread uses the mutex, the
    // condition variable and both flags as soon as it starts.
    std::thread m_thread;
};

// True while thread `tid` of this process sits in poll with no time limit.
bool waitsWithNoLimit(pid_t tid)
{
    QFile file(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The kernel writes the call number followed by its arguments in hex, so fields[3] is the
    // third argument. A thread that is running, or blocked outside a system call, gives fewer than
    // four fields and counts as not waiting.
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() < 4)
        return false;
    const long number = fields[0].toLong();
    bool ok = false;
    const qulonglong third = fields[3].toULongLong(&ok, 16);
#if defined(__x86_64__)
    // The time-out is a 32-bit int in a 64-bit register, so only the low half is compared; the
    // upper half may or may not carry the sign.
    if (number == 7) // poll: the time-out in milliseconds, -1 for none
        return ok && quint32(third) == 0xffffffffu;
    return number == 271 && ok && third == 0; // ppoll: no timespec
#elif defined(__aarch64__)
    return number == 73 && ok && third == 0; // ppoll: no timespec
#else
    Q_UNUSED(number);
    Q_UNUSED(third);
    return false;
#endif
}

} // namespace

class tst_serial : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The agent opens only the ports it lists: these list the pseudo-terminals.
    void initTestCase() { PtyDevice::listLiveDevices(); }
    void resultCodes_data();
    void resultCodes();
    void bytesBeforeOpenDroppedAfterOpenDelivered();
    void deviceLossReportedOnceOnMainThread();
    void queuedWritesReachDevice();
    void wakesAWorkerThatWaitsWithNoLimit_data();
    void wakesAWorkerThatWaitsWithNoLimit();

private:
    // True when nobody else holds the port: a second handle can lock it.
    static bool portFree(const QString &name);
};

bool tst_serial::portFree(const QString &name)
{
    QSerialPort probe(name);
    // The probe closes the port again when it goes out of scope, so asking does not leave the port
    // held.
    return probe.open(QIODevice::ReadWrite);
}

void tst_serial::resultCodes_data()
{
    // In the expected column 1 is success, 2 means the port was already in the requested state, -1
    // that it could not be opened and -2 that the name given is not the worker's own.
    QTest::addColumn<QString>("portKind"); // "pty", "missing" or "empty"
    QTest::addColumn<bool>("openFirst");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("argument"); // "", "same", "other" or "case"
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("heldAfter");

    QTest::newRow("open, empty name") << "pty" << false << "open"
                                      << "" << 1 << true;
    QTest::newRow("open, same name") << "pty" << false << "open"
                                     << "same" << 1 << true;
    QTest::newRow("open, another name") << "pty" << false << "open"
                                        << "other" << -2 << false;
    QTest::newRow("open, other case") << "pty" << false << "open"
                                      << "case" << -2 << false;
    QTest::newRow("open, already open") << "pty" << true << "open"
                                        << "same" << 2 << true;
    QTest::newRow("open, empty name, already open") << "pty" << true << "open"
                                                    << "" << 2 << true;
    QTest::newRow("open, missing port") << "missing" << false << "open"
                                        << "same" << -1 << false;
    QTest::newRow("open, port named by empty string") << "empty" << false << "open"
                                                      << "" << -1 << false;
    QTest::newRow("close, same name") << "pty" << true << "close"
                                      << "same" << 1 << false;
    QTest::newRow("close, empty name") << "pty" << true << "close"
                                       << "" << 1 << false;
    QTest::newRow("close, another name") << "pty" << true << "close"
                                         << "other" << -2 << true;
    QTest::newRow("close, other case") << "pty" << true << "close"
                                       << "case" << -2 << true;
    QTest::newRow("close, not open") << "pty" << false << "close"
                                     << "same" << 2 << false;
}

void tst_serial::resultCodes()
{
    QFETCH(QString, portKind);
    QFETCH(bool, openFirst);
    QFETCH(QString, operation);
    QFETCH(QString, argument);
    QFETCH(int, expected);
    QFETCH(bool, heldAfter);

    PtyDevice device;
    PtyDevice other;
    QVERIFY(device.isValid() && other.isValid());
    const QString name = portKind == "pty"       ? device.portName()
                         : portKind == "missing" ? QStringLiteral("/dev/boardlink-no-such-port")
                                                 : QString();
    const QString comNum = argument == "same"    ? name
                           : argument == "other" ? other.portName()
                           : argument == "case"  ? name.toUpper()
                                                 : QString();

    serial worker(name, "uno", 115200, 7);
    // The rows that need an open port also run the thread, so close is tested against a live
    // worker.
    if (openFirst) {
        QCOMPARE(worker.openSerialPort(name), 1);
        worker.start();
    }
    QElapsedTimer timer;
    timer.start();
    const int result
            = operation == "open" ? worker.openSerialPort(comNum) : worker.closeSerialPort(comNum);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(result, expected);
    if (operation == "close" && result == 1)
        QVERIFY2(elapsed >= 100, "a close of an open port pauses 100 ms");
    // Only a pseudo-terminal can be probed; the other kinds have no port that could be held.
    if (portKind == "pty")
        QCOMPARE(!portFree(name), heldAfter);
    // A request naming the other port must be refused without touching that port.
    QVERIFY(portFree(other.portName()));
}

void tst_serial::bytesBeforeOpenDroppedAfterOpenDelivered()
{
    PtyDevice device;
    serial worker(device.portName(), "uno", 9600, 3);
    QByteArray delivered;
    bool offMainThread = true;
    connect(
            &worker,
            &serial::sendSerialMsg,
            this,
            [&](const QByteArray &msg, int id) {
                // Starts true and can only fall to false, so a single delivery on the main thread
                // is enough to fail the check at the end.
                offMainThread = offMainThread && QThread::currentThread() != qApp->thread();
                QCOMPARE(id, 3);
                QVERIFY(!msg.isEmpty());
                delivered += msg;
            },
            Qt::DirectConnection);

    QVERIFY(device.send("early"));
    QCOMPARE(worker.openSerialPort(device.portName()), 1);
    // Sent after the open but before the thread runs: these bytes must wait in the port and be
    // delivered once the worker starts, while "early" must not show up in front of them.
    QVERIFY(device.send("late"));
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(delivered, QByteArray("late"), 10000);
    QVERIFY(offMainThread);
    QCOMPARE(worker.closeSerialPort(QString()), 1);
    // Checked straight after the close, with no waiting: closeSerialPort() must not return before
    // the thread has ended.
    QVERIFY(worker.isFinished());
}

void tst_serial::deviceLossReportedOnceOnMainThread()
{
    LogCapture log;
    PtyDevice device;
    serial worker(device.portName(), "microbit", 115200, 11);
    QSignalSpy lost(&worker, &serial::serialUnFinded);
    bool onMainThread = false;
    // With a direct connection the slot runs in the emitting thread, so this records where the
    // signal is emitted and not where the receiver lives.
    connect(
            &worker,
            &serial::serialUnFinded,
            this,
            [&] { onMainThread = QThread::currentThread() == qApp->thread(); },
            Qt::DirectConnection);
    QCOMPARE(worker.openSerialPort(QString()), 1);
    worker.start();
    // Leaves data on its way when the device hangs up, so the loss must be noticed even with bytes
    // still around.
    QVERIFY(device.send(QByteArray(4096, 'x')));

    device.hangUp();
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 10000);
    QCOMPARE(lost.first(), QVariantList({device.portName(), "microbit", 11}));
    QVERIFY(onMainThread);
    // The loop ends by itself instead of spinning on the hung-up descriptor.
    QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);
    QVERIFY(log.contains("serial thread over"));
    // Lets a second report that is still queued for the main thread arrive before the count is
    // checked again.
    QCoreApplication::processEvents();
    QCOMPARE(lost.count(), 1);
    // A lost port still counts as open until it is closed, hence 1 and not the 2 of a port that
    // was never opened.
    QCOMPARE(worker.closeSerialPort(QString()), 1);
}

void tst_serial::queuedWritesReachDevice()
{
    PtyDevice device;
    auto worker = std::make_unique<serial>(device.portName(), "uno", 115200, 1);
    QCOMPARE(worker->openSerialPort(QString()), 1);
    worker->start();
    QByteArray sent;
    for (int i = 0; i < 512; ++i) {
        // Lengths run from 1 to 97 and start over (i = 96 gives 97 bytes, i = 97 gives 1), and the
        // fill byte changes with each chunk, so a lost, repeated or swapped chunk shows in the
        // comparison. The 512 chunks add up to 24143 bytes.
        const QByteArray chunk(1 + i % 97, char(i));
        worker->writeSerial(chunk);
        sent += chunk;
    }
    QTRY_COMPARE_WITH_TIMEOUT(device.received().size(), sent.size(), 10000);
    QCOMPARE(device.received(), sent);
    QCOMPARE(worker->pendingWriteBytes(), 0);
    // Destroyed while polling: the thread ends before the port goes.
    worker.reset();
}

void tst_serial::wakesAWorkerThatWaitsWithNoLimit_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("stop") << "stop";
    QTest::newRow("close") << "close";
    QTest::newRow("write from the page") << "write";
    QTest::newRow("destruction") << "destroy";
}

void tst_serial::wakesAWorkerThatWaitsWithNoLimit()
{
#if !defined(__x86_64__) && !defined(__aarch64__)
    QSKIP("reads the worker's system call, known here for x86-64 and AArch64 only");
#endif
    QFETCH(QString, operation);

    PtyDevice device;
    // Made before the worker so that it also ends the worker's destruction
    // when a check below has failed.
    DeviceNudge nudge(device);
    auto worker = std::make_unique<serial>(device.portName(), "uno", 115200, 4);
    // Written on the worker thread and read on the test thread, hence atomic; 0 means no delivery
    // has happened yet.
    std::atomic<pid_t> workerTid{0};
    connect(
            worker.get(),
            &serial::sendSerialMsg,
            this,
            [&] { workerTid = ::gettid(); },
            Qt::DirectConnection);
    QCOMPARE(worker->openSerialPort(QString()), 1);
    worker->start();
    // One byte makes the worker emit sendSerialMsg, whose direct handler notes the worker's thread
    // id. After that the port stays silent.
    QVERIFY(device.send("x"));
    QTRY_VERIFY_WITH_TIMEOUT(workerTid != 0, 10000);
#ifndef BOARDLINK_GENERIC_PORTWAIT
    // A silent port: the worker sleeps in its wait, not in a loop of short ones.
    QTRY_VERIFY_WITH_TIMEOUT(waitsWithNoLimit(workerTid), 10000);
#endif

    if (operation == "stop") {
        worker->stop();
        QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 10000);
    } else if (operation == "close") {
        QCOMPARE(worker->closeSerialPort(QString()), 1);
        QVERIFY(worker->isFinished());
    } else if (operation == "write") {
        worker->writeSerial("hello");
        QTRY_COMPARE_WITH_TIMEOUT(device.received(), QByteArray("hello"), 10000);
    } else {
        // Close and destruction block the test thread until the worker ends, so a missed wake-up
        // there would hang until the nudge sends its byte.
        worker.reset();
    }
    // However the wait ended, it must have done so without the nudge: true from cancel() means the
    // byte was sent, and the test fails even though the operation finished.
    QVERIFY2(!nudge.cancel(), "the worker slept on until the device sent a byte");
}

QTEST_GUILESS_MAIN(tst_serial)
#include "tst_serial.moc"
