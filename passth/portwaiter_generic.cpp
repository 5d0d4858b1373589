#include "portwaiter.h"

#include <QThread>

#include <atomic>

namespace {

// Qt's waits cannot be ended from another thread, so a wake-up, a stop or a
// write from the page is seen at the end of the current slice: this bounds
// that delay, and sets how often an idle port wakes the worker.
constexpr int kSliceMs = 10;

bool failed(const QSerialPort &port)
{
    const QSerialPort::SerialPortError error = port.error();
    return error != QSerialPort::NoError && error != QSerialPort::TimeoutError;
}

} // namespace

struct PortWaiter::State
{
    std::atomic<bool> woken{false};
};

PortWaiter::PortWaiter()
    : m_state(std::make_unique<State>())
{}

PortWaiter::~PortWaiter() = default;

PortWaiter::Event PortWaiter::wait(QSerialPort &port, bool wantRead, bool wantWrite)
{
    if (m_state->woken.exchange(false))
        return Event::Woken;
    if (!wantRead && !wantWrite) {
        // Qt's waits read as they wait: while bytes are held back the
        // worker only sleeps out its slice, and a loss shows on the next read.
        QThread::msleep(kSliceMs);
        return m_state->woken.exchange(false) ? Event::Woken : Event::Idle;
    }
    // Bytes queued beyond what the port holds are handed over by the caller
    // at once; there is nothing to wait for until then.
    if (wantWrite && port.bytesToWrite() == 0)
        return Event::Writable;
    const qint64 before = port.bytesAvailable();
    // Each of Qt's waits also serves the other direction while it waits.
    const bool moved
            = wantWrite ? port.waitForBytesWritten(kSliceMs) : port.waitForReadyRead(kSliceMs);
    if (port.bytesAvailable() > before)
        return Event::Readable;
    if (m_state->woken.exchange(false))
        return Event::Woken;
    if (failed(port))
        return Event::HungUp;
    return moved ? Event::Writable : Event::Idle;
}

void PortWaiter::wake()
{
    m_state->woken = true;
}

bool PortWaiter::hungUp(Descriptor descriptor)
{
    // Qt reports an unplugged device as ResourceError and has no way to ask
    // a descriptor whether its other end has gone.
    return descriptor != kNoDescriptor;
}
