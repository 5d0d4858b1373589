#include "portwaiter.h"

#include <QElapsedTimer>

#include <windows.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

// The port object opens, configures, purges and closes the port; the waiter
// reads and writes its handle. QSerialPort on Windows starts its reads only
// after a comm event (EV_RXCHAR), which drivers that cannot report one never
// give (WaitCommEvent fails on Wine's pseudo-terminal ports, for one), so
// its reading is silenced and a timed ReadFile is always pending instead.
namespace {

// How long one read waits for bytes before it completes with none: the
// longest a byte waits before it reaches the worker. A port quiet for
// kQuietAfterMs is read with the longer time, so an idle port wakes the
// worker a few times a second; traffic either way shortens it again.
constexpr DWORD kActiveReadMs = 50;
constexpr DWORD kQuietReadMs = 250;
constexpr qint64 kQuietAfterMs = 2000;
constexpr DWORD kChunk = 4096;

// An event whose low bit is set keeps a completion off the I/O completion
// port the port object attached to the handle: the port object never hears
// of the waiter's reads and writes.
HANDLE untracked(HANDLE event)
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}

bool noData(DWORD error)
{
    // Windows ends a read that timed out with success and no bytes; Wine
    // with ERROR_TIMEOUT. A cancelled read brings nothing either.
    return error == ERROR_TIMEOUT || error == ERROR_OPERATION_ABORTED;
}

QSerialPort::SerialPortError ioError(DWORD error, QSerialPort::SerialPortError other)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_INVALID_HANDLE:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
        return QSerialPort::ResourceError;
    default:
        return other;
    }
}

} // namespace

struct PortWaiter::State
{
    HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE readDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE writeDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE port = INVALID_HANDLE_VALUE; // the handle the rest belongs to

    OVERLAPPED readOv{};
    bool reading = false;
    std::array<char, kChunk> chunk{};
    QByteArray incoming; // read, not yet taken

    OVERLAPPED writeOv{};
    bool writing = false;
    QByteArray inFlight; // handed to WriteFile
    QByteArray outgoing; // not yet handed over

    QSerialPort::SerialPortError error = QSerialPort::NoError;
    DWORD readMs = 0;
    QElapsedTimer sinceTraffic;

    ~State()
    {
        finishAll();
        for (HANDLE h : {wake, readDone, writeDone})
            if (h)
                ::CloseHandle(h);
    }

    void forget()
    {
        finishAll();
        port = INVALID_HANDLE_VALUE;
        incoming.clear();
        outgoing.clear();
        inFlight.clear();
        error = QSerialPort::NoError;
        readMs = 0;
    }

    void attach(QSerialPort &serialPort)
    {
        const HANDLE handle = serialPort.handle();
        if (handle == port)
            return;
        forget();
        port = handle;
        sinceTraffic.start();
        // The port object's notifier would start reads of its own on a comm
        // event; from here only the waiter touches the handle's data.
        const QObjectList children = serialPort.children();
        for (QObject *child : children)
            if (child->inherits("QWinOverlappedIoNotifier"))
                child->blockSignals(true);
    }

    void setReadTime()
    {
        const DWORD wanted = sinceTraffic.elapsed() < kQuietAfterMs ? kActiveReadMs : kQuietReadMs;
        if (wanted == readMs)
            return;
        // Returns what has arrived when the time is up, at once when nothing
        // more is wanted: no read ever waits for a full chunk.
        COMMTIMEOUTS timeouts{MAXDWORD, 0, wanted, 0, 0};
        if (::SetCommTimeouts(port, &timeouts))
            readMs = wanted;
    }

    void startRead()
    {
        if (reading || error != QSerialPort::NoError || port == INVALID_HANDLE_VALUE)
            return;
        setReadTime();
        ::ResetEvent(readDone);
        readOv = OVERLAPPED{};
        readOv.hEvent = untracked(readDone);
        if (::ReadFile(port, chunk.data(), kChunk, nullptr, &readOv)) {
            reading = true; // done already; the event is set
            return;
        }
        const DWORD e = ::GetLastError();
        if (e == ERROR_IO_PENDING)
            reading = true;
        else if (!noData(e))
            error = ioError(e, QSerialPort::ReadError);
    }

    // True when bytes came in.
    bool finishRead(bool block)
    {
        if (!reading)
            return false;
        DWORD n = 0;
        if (!::GetOverlappedResult(port, &readOv, &n, block ? TRUE : FALSE)) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_IO_INCOMPLETE)
                return false;
            reading = false;
            if (!noData(e))
                error = ioError(e, QSerialPort::ReadError);
            return false;
        }
        reading = false;
        if (n == 0)
            return false;
        incoming.append(chunk.data(), int(n));
        sinceTraffic.start();
        return true;
    }

    void startWrite()
    {
        if (writing || outgoing.isEmpty() || error != QSerialPort::NoError)
            return;
        inFlight = std::exchange(outgoing, QByteArray());
        ::ResetEvent(writeDone);
        writeOv = OVERLAPPED{};
        writeOv.hEvent = untracked(writeDone);
        sinceTraffic.start();
        if (::WriteFile(port, inFlight.constData(), DWORD(inFlight.size()), nullptr, &writeOv)
            || ::GetLastError() == ERROR_IO_PENDING) {
            writing = true;
            return;
        }
        error = ioError(::GetLastError(), QSerialPort::WriteError);
    }

    // True when the port took bytes.
    bool finishWrite(bool block)
    {
        if (!writing)
            return false;
        DWORD n = 0;
        if (!::GetOverlappedResult(port, &writeOv, &n, block ? TRUE : FALSE)) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_IO_INCOMPLETE)
                return false;
            writing = false;
            if (e == ERROR_OPERATION_ABORTED) // cancelled by a release: sent again next run
                outgoing.prepend(std::exchange(inFlight, QByteArray()));
            else
                error = ioError(e, QSerialPort::WriteError);
            return false;
        }
        writing = false;
        // A write cut short by a time-out goes on with the rest, in order.
        outgoing.prepend(inFlight.mid(int(n)));
        inFlight.clear();
        startWrite();
        return n > 0;
    }

    void finishAll()
    {
        if (port == INVALID_HANDLE_VALUE)
            return;
        // Both complete on their own within a read time or a write; the
        // cancel only makes that sooner. The buffers stay valid until then.
        for (auto [busy, ov, done] :
             {std::tuple(&reading, &readOv, readDone), std::tuple(&writing, &writeOv, writeDone)}) {
            if (!*busy)
                continue;
            ::CancelIoEx(port, ov);
            if (::WaitForSingleObject(done, kQuietReadMs * 4) == WAIT_OBJECT_0) {
                if (ov == &readOv)
                    finishRead(true);
                else
                    finishWrite(false);
            }
            *busy = false;
        }
    }
};

PortWaiter::PortWaiter()
    : m_state(std::make_unique<State>())
{}

PortWaiter::~PortWaiter() = default;

PortWaiter::Event PortWaiter::wait(QSerialPort &port, bool wantRead, bool wantWrite)
{
    State &s = *m_state;
    s.attach(port);
    s.startWrite();
    if (wantRead)
        s.startRead();
    if (s.error != QSerialPort::NoError)
        return Event::HungUp;
    if (wantRead && !s.reading)
        return Event::Idle; // a read that timed out at once: the next wait starts another

    HANDLE handles[3];
    DWORD count = 0;
    handles[count++] = s.wake;
    if (s.reading)
        handles[count++] = s.readDone;
    if (s.writing)
        handles[count++] = s.writeDone;
    // Every read ends within its time, so only a worker with nothing to read
    // sleeps until it is woken.
    const DWORD which = ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    const bool woken = which == WAIT_OBJECT_0;
    const bool read = s.finishRead(false);
    const bool wrote = s.finishWrite(false);
    if (s.error != QSerialPort::NoError)
        return Event::HungUp;
    if (read && wantRead)
        return Event::Readable;
    if (wrote && wantWrite)
        return Event::Writable;
    return woken ? Event::Woken : Event::Idle;
}

void PortWaiter::wake()
{
    ::SetEvent(m_state->wake);
}

bool PortWaiter::hungUp(Descriptor descriptor)
{
    // The port object's own notifications are silenced, so an error comes
    // from the waiter's reads and writes, which fail only when the device
    // has gone: it is taken at its word.
    return descriptor != kNoDescriptor;
}

qint64 PortWaiter::bytesAvailable(QSerialPort &port) const
{
    return m_state->incoming.size() + port.bytesAvailable();
}

QByteArray PortWaiter::readAll(QSerialPort &port)
{
    // Anything the port object read itself came before what the waiter holds.
    QByteArray bytes = port.readAll();
    bytes.append(std::exchange(m_state->incoming, QByteArray()));
    return bytes;
}

void PortWaiter::takeArrived(QSerialPort &port, qint64)
{
    m_state->attach(port);
    m_state->finishRead(false);
}

void PortWaiter::write(QSerialPort &port, const QByteArray &bytes)
{
    m_state->attach(port);
    m_state->outgoing.append(bytes);
    m_state->startWrite();
}

qint64 PortWaiter::bytesToWrite(const QSerialPort &) const
{
    return m_state->outgoing.size() + m_state->inFlight.size();
}

bool PortWaiter::waitForBytesWritten(QSerialPort &port, int ms)
{
    State &s = *m_state;
    s.attach(port);
    s.startWrite();
    if (!s.writing)
        return false;
    if (::WaitForSingleObject(s.writeDone, DWORD(std::max(ms, 0))) != WAIT_OBJECT_0)
        return false;
    return s.finishWrite(false);
}

QSerialPort::SerialPortError PortWaiter::error(const QSerialPort &port) const
{
    return m_state->error != QSerialPort::NoError ? m_state->error : port.error();
}

void PortWaiter::clearError(QSerialPort &port)
{
    m_state->error = QSerialPort::NoError;
    port.clearError();
}

void PortWaiter::release(QSerialPort &)
{
    m_state->finishAll();
}

void PortWaiter::forget()
{
    m_state->forget();
}
