#include "serial.h"

#include "heldports.h"
#include "passthlog.h"
#include "portname.h"
#include "scannedports.h"
#include "settings.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// What a user can do about a port that would not open.
QString
openFailure(QSerialPort::SerialPortError error, const QString &qtReason, const QString &device)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return QStringLiteral("no such device: %1; is the board plugged in?").arg(device);
    case QSerialPort::PermissionError: {
#ifdef Q_OS_WIN
        // Any user may open a COM port: refused access means another program
        // has it, and Windows does not say which.
        return QStringLiteral("%1 is in use by another program (a serial monitor, the Arduino "
                              "IDE?); close it there first (Windows does not tell which program "
                              "holds a port)")
                .arg(device);
#endif
        // Qt says "permission" both when the user may not open the device
        // and when another program holds it (its lock, or exclusive use).
        const QFileInfo info(device);
        if (info.exists() && (!info.isReadable() || !info.isWritable()))
            return QStringLiteral("this user is not allowed to open %1: add your user to the "
                                  "dialout group (and log in again), or install the package's "
                                  "udev rule")
                    .arg(device);
        return QStringLiteral("%1 is in use by another program (a serial monitor, the Arduino "
                              "IDE, ModemManager?); close it there first")
                .arg(device);
    }
    default:
        return QStringLiteral("cannot open %1: %2").arg(device, qtReason);
    }
}

// Bytes handed to the port object per pass while it still has this many to write.
constexpr qint64 kWriteWindow = 256 * 1024;
// The most one pass takes from the port before it hands the bytes on.
constexpr qint64 kReadLimit = 64 * 1024;
// The marks until setMarks says otherwise.
constexpr qint64 kHighMark = Settings::kMaxQueuedBytes;
constexpr qint64 kLowMark = kHighMark / 4;
// How long a close lets queued bytes drain before the port goes.
constexpr int kFlushMs = 100;

// On Linux a device that goes away makes the read return end-of-file. Qt
// reports a read that returns nothing as ReadError or ResourceError, by
// whatever errno was left over, and a pseudo-terminal can do so while it is
// still there; only a hung-up descriptor tells the loss from a passing fault.
bool isDeviceLoss(QSerialPort::SerialPortError error, PortWaiter::Descriptor descriptor)
{
    return (error == QSerialPort::ResourceError || error == QSerialPort::ReadError)
           && PortWaiter::hungUp(descriptor);
}

} // namespace

serial::serial(QString port, QString type, int baud, int id)
    : _port(std::move(port))
    , _type(std::move(type))
    , _baud(baud)
    , _id(id)
    , my_serialport(std::make_unique<QSerialPort>())
    , m_home(QThread::currentThread())
    , m_toPage(kHighMark, kLowMark)
    , m_toDevice(kHighMark, kLowMark)
{
    stopped = false;
    // Direct, so the filter runs where the error is raised; real errors then
    // reach onError on the main thread.
    connect(my_serialport.get(),
            &QSerialPort::errorOccurred,
            this,
            &serial::forwardError,
            Qt::DirectConnection);
}

serial::~serial()
{
    requestStop();
    reclaimPort();
    if (my_serialport) {
        qCDebug(lcPassth, "~serial");
        disconnect(my_serialport.get(), nullptr, this, nullptr);
        my_serialport.reset();
    }
}

int serial::openSerialPort(QString comNum)
{
    if (!matches(comNum))
        return kNotThisPort;
    if (portIsOpen())
        return kAlready;
    m_openError = PortName::refusal(_port);
    if (!m_openError.isEmpty())
        return kFailed; // never reaches Qt, which would lock a device under a cut name
    // By its canonical path, which is what was listed: never a terminal
    // that is not a port, nor a link that points elsewhere once checked.
    const QString device = ScannedPorts::listedDevice(_port);
    if (device.isEmpty()) {
        m_openError = ScannedPorts::unlistedReason(_port);
        return kFailed;
    }
    if (HeldPorts::isHeld(device)) {
        m_openError = QStringLiteral("%1 is held by another page connected to this agent; "
                                     "close it there first")
                              .arg(_port);
        return kFailed;
    }
    QSerialPort *port = my_serialport.get();
    port->setPortName(device);
    if (!port->open(QIODevice::ReadWrite)) {
        m_openError = openFailure(port->error(), port->errorString(), device);
        return kFailed;
    }
    m_hold = HeldPorts::Hold(device);
    m_flow = FlowCounters::open(_port);
    // A refused setting leaves the port as it was; the open still counts.
    port->setBaudRate(_baud, QSerialPort::AllDirections);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setFlowControl(QSerialPort::NoFlowControl);
    port->setStopBits(QSerialPort::OneStop);
    stopped = false;
    port->clear(QSerialPort::AllDirections);
    m_descriptor = port->handle();
    m_lossArmed = true;
    // From here until run() hands it back only the worker's thread uses it.
    port->moveToThread(this);
    return kDone;
}

int serial::closeSerialPort(QString comNum)
{
    if (!matches(comNum))
        return kNotThisPort;
    requestStop();
    reclaimPort();
    QSerialPort *port = my_serialport.get();
    if (!port->isOpen())
        return kAlready;
    m_lossArmed = false; // errors raised by the close itself are no device loss
    m_waiter.forget();
    port->close();
    m_hold = HeldPorts::Hold();
    m_flow.reset();
    m_descriptor = PortWaiter::kNoDescriptor;
    QThread::msleep(100);
    return port->isOpen() ? kFailed : kDone;
}

void serial::stop()
{
    requestStop();
}

void serial::requestStop()
{
    // The worker waits on its port with no time limit: without the wake-up a
    // stop would wait for the device's next byte.
    stopped = true;
    m_waiter.wake();
}

void serial::setMarks(qint64 high, qint64 low)
{
    m_toPage.setMarks(high, low);
    m_toDevice.setMarks(high, low);
}

bool serial::writeSerial(const QByteArray &data)
{
    if (data.isEmpty())
        return m_toDevice.mayGo();
    QMutexLocker lock(&m_writeMutex);
    m_outgoing.push_back(data);
    m_outgoingBytes += data.size();
    if (m_flow)
        m_flow->setQueuedToPort(m_outgoingBytes);
    lock.unlock();
    m_toDevice.add(data.size());
    m_waiter.wake();
    return m_toDevice.mayGo();
}

void serial::takenByPage(qint64 bytes)
{
    if (m_toPage.take(bytes))
        m_waiter.wake();
}

void serial::setPageBacklog(qint64 bytes)
{
    m_toPage.reset(bytes);
}

qint64 serial::pendingWriteBytes() const
{
    QMutexLocker lock(&m_writeMutex);
    return m_outgoingBytes;
}

void serial::onError(QSerialPort::SerialPortError serialPortError)
{
    if (!isDeviceLoss(serialPortError, m_descriptor) || !m_lossArmed)
        return;
    m_lossArmed = false;
    Q_EMIT serialUnFinded(_port, _type, _id);
    requestStop();
}

void serial::run()
{
    QSerialPort *port = my_serialport.get();
    bool lost = false;
    while (!stopped) {
        if (!port->isOpen()) {
            stopped = true;
            break;
        }
        writePending();
        // A page that has not taken what it was sent holds the device back:
        // the port is left unread, so its buffer and the line's flow control
        // stop the device, and nothing read is ever thrown away.
        const bool room = m_toPage.mayGo();
        showPaused(!room);
        if (room && m_waiter.bytesAvailable(*port) > 0) {
            deliver(true);
        } else if (waitForPort(room) == PortWaiter::Event::Readable) {
            // Without room only a hung-up port is looked at, and what it
            // still gave is handed on before its loss is seen.
            deliver(room);
        } else if (deviceLostOnWorker()) {
            // Reported by onError on the main thread; waiting on a hung-up
            // descriptor would return at once, so the loop ends here.
            lost = true;
            break;
        }
    }
    showPaused(false);
    if (!lost)
        flushPending();
    m_waiter.release(*port);
    qCDebug(lcPassth).noquote() << "serial thread over";
    port->moveToThread(m_home);
}

PortWaiter::Event serial::waitForPort(bool read)
{
    // An idle port costs nothing where the platform can sleep on it; a stop,
    // a write from the page or room at the page ends the wait at once.
    QSerialPort *port = my_serialport.get();
    // Writable matters while anything is left to write, in the port object or
    // still queued here beyond the window it was handed.
    const bool writing = m_waiter.bytesToWrite(*port) > 0 || pendingWriteBytes() > 0;
    return m_waiter.wait(*port, read, writing);
}

void serial::showPaused(bool paused)
{
    if (paused == m_shownPaused)
        return;
    m_shownPaused = paused;
    if (m_flow)
        m_flow->setPaused(paused);
}

void serial::deliver(bool more)
{
    if (more)
        takeWhatHasArrived();
    const QByteArray bytes = m_waiter.readAll(*my_serialport);
    if (bytes.isEmpty())
        return;
    m_toPage.add(bytes.size());
    Q_EMIT sendSerialMsg(bytes, _id);
}

void serial::takeWhatHasArrived()
{
    // A pseudo-terminal hands over at most 4 KiB per read; what is already
    // there is taken at once, without waiting for more.
    m_waiter.takeArrived(*my_serialport, kReadLimit);
}

bool serial::matches(const QString &comNum) const
{
    return comNum.isEmpty() || comNum == _port;
}

bool serial::portIsOpen() const
{
    // While the worker's thread holds the port it is open by construction.
    if (isRunning() || my_serialport->thread() != m_home)
        return true;
    return my_serialport->isOpen();
}

void serial::reclaimPort()
{
    // Only the thread the port belongs to can hand it back: a port handed to
    // a thread that never ran comes back through a run that stops at once.
    if (!isRunning() && my_serialport->thread() != m_home) {
        stopped = true;
        start();
    }
    wait();
}

void serial::forwardError(QSerialPort::SerialPortError error)
{
    // Every idle wait of the loop ends in a TimeoutError; it is no news.
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError)
        return;
    if (QThread::currentThread() == m_home)
        onError(error);
    else
        QMetaObject::invokeMethod(
                this, [this, error] { onError(error); }, Qt::QueuedConnection);
}

bool serial::deviceLostOnWorker()
{
    QSerialPort *port = my_serialport.get();
    const QSerialPort::SerialPortError error = m_waiter.error(*port);
    if (isDeviceLoss(error, port->handle())) {
        // One the waiter's own I/O met never went through the port's signal.
        if (port->error() != error)
            forwardError(error);
        return true;
    }
    if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError)
        m_waiter.clearError(*port);
    return false;
}

void serial::writePending()
{
    QSerialPort *port = my_serialport.get();
    if (m_waiter.bytesToWrite(*port) < kWriteWindow) {
        std::vector<QByteArray> chunks;
        qint64 taken = 0;
        {
            QMutexLocker lock(&m_writeMutex);
            while (!m_outgoing.empty() && taken < kWriteWindow) {
                taken += m_outgoing.front().size();
                chunks.push_back(std::move(m_outgoing.front()));
                m_outgoing.pop_front();
            }
            m_outgoingBytes -= taken;
            if (m_flow)
                m_flow->setQueuedToPort(m_outgoingBytes);
        }
        for (const QByteArray &chunk : chunks)
            m_waiter.write(*port, chunk);
        if (taken > 0 && m_toDevice.take(taken))
            Q_EMIT roomToWrite();
    }
    // Starts the write now; the wait for input keeps it going.
    if (m_waiter.bytesToWrite(*port) > 0)
        m_waiter.waitForBytesWritten(*port, 0);
}

void serial::flushPending()
{
    QSerialPort *port = my_serialport.get();
    QElapsedTimer timer;
    timer.start();
    while (port->isOpen() && timer.elapsed() < kFlushMs) {
        writePending();
        if (m_waiter.bytesToWrite(*port) == 0 && pendingWriteBytes() == 0)
            break;
        // Returns as soon as the line takes more; the bound is only the close's.
        m_waiter.waitForBytesWritten(*port, int(std::max<qint64>(1, kFlushMs - timer.elapsed())));
    }
}
