#include "portwaiter.h"
#include "ptydevice.h"

#include <QSerialPort>
#include <QtTest>

#include <thread>

namespace {

using Event = PortWaiter::Event;

// The first event other than Idle within `timeoutMs`: the generic waiter
// returns Idle at the end of every slice.
Event nextEvent(PortWaiter &waiter,
                QSerialPort &port,
                bool wantWrite,
                int timeoutMs = 10000,
                bool wantRead = true)
{
    QElapsedTimer timer;
    timer.start();
    Event event = Event::Idle;
    while (event == Event::Idle && timer.elapsed() < timeoutMs)
        event = waiter.wait(port, wantRead, wantWrite);
    return event;
}

} // namespace

Q_DECLARE_METATYPE(PortWaiter::Event)

// The serial worker's wait on its port, in whichever branch this build uses.
class tst_PortWaiter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_device = std::make_unique<PtyDevice>();
        QVERIFY(m_device->isValid());
        m_port = std::make_unique<QSerialPort>(m_device->portName());
        QVERIFY2(m_port->open(QIODevice::ReadWrite), qPrintable(m_port->errorString()));
    }
    void cleanup()
    {
        m_port.reset();
        m_device.reset();
    }

    void bytesFromTheDeviceAreReadable()
    {
        PortWaiter waiter;
        QVERIFY(m_device->send("abc"));
        QByteArray got;
        while (got.size() < 3) {
            QCOMPARE(nextEvent(waiter, *m_port, false), Event::Readable);
            got += m_port->readAll();
        }
        QCOMPARE(got, QByteArray("abc"));
    }

    void wakeEndsAWaitFromAnotherThread()
    {
        PortWaiter waiter;
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            waiter.wake();
        });
        const Event event = nextEvent(waiter, *m_port, false);
        waker.join();
        QCOMPARE(event, Event::Woken);
    }

    void wakeBeforeTheWaitIsKept()
    {
        PortWaiter waiter;
        waiter.wake();
        QCOMPARE(nextEvent(waiter, *m_port, false), Event::Woken);
    }

    void pendingBytesMakeThePortWritable()
    {
        PortWaiter waiter;
        QCOMPARE(m_port->write("hello"), 5);
        while (m_port->bytesToWrite() > 0)
            QCOMPARE(nextEvent(waiter, *m_port, true), Event::Writable);
        QTRY_COMPARE_WITH_TIMEOUT(m_device->received(), QByteArray("hello"), 10000);
    }

    // While the page has no room the port is left unread: its bytes do not
    // end the wait, a wake-up does, and they are all still there after it.
    void bytesHeldBackDoNotEndTheWait()
    {
        PortWaiter waiter;
        QVERIFY(m_device->send("held"));
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            waiter.wake();
        });
        const Event event = nextEvent(waiter, *m_port, false, 10000, false);
        waker.join();
        QCOMPARE(event, Event::Woken);
        QCOMPARE(m_port->bytesAvailable(), 0);
        QByteArray got;
        while (got.size() < 4) {
            QCOMPARE(nextEvent(waiter, *m_port, false), Event::Readable);
            got += m_port->readAll();
        }
        QCOMPARE(got, QByteArray("held"));
    }

    void aDeviceThatGoesAwayHangsUp_data()
    {
        QTest::addColumn<bool>("reading");
        QTest::newRow("reading") << true;
#ifndef BOARDLINK_GENERIC_PORTWAIT
        // Qt's timed waits read as they wait; only poll() can wait unread.
        QTest::newRow("bytes held back") << false;
#endif
    }
    void aDeviceThatGoesAwayHangsUp()
    {
        QFETCH(bool, reading);
        PortWaiter waiter;
        QVERIFY(!PortWaiter::hungUp(PortWaiter::kNoDescriptor));
#ifndef BOARDLINK_GENERIC_PORTWAIT
        QVERIFY(!PortWaiter::hungUp(m_port->handle()));
#endif
        m_device->hangUp();
        QCOMPARE(nextEvent(waiter, *m_port, false, 10000, reading), Event::HungUp);
        QVERIFY(PortWaiter::hungUp(m_port->handle()));
        // Qt names an end-of-file either way, by the errno it finds.
        const QSerialPort::SerialPortError error = m_port->error();
        QVERIFY2(error == QSerialPort::ResourceError || error == QSerialPort::ReadError,
                 qPrintable(QString::number(error)));
    }

private:
    std::unique_ptr<PtyDevice> m_device;
    std::unique_ptr<QSerialPort> m_port;
};

QTEST_GUILESS_MAIN(tst_PortWaiter)
#include "tst_portwaiter.moc"
