#pragma once

#include <QSerialPort>

#include <memory>
#include <utility>

// The serial worker's one blocking wait, and the only place that knows how the
// platform waits on a port. The POSIX branch sleeps in poll() on the port's
// descriptor and a wake-up pipe with no time limit, so an idle port costs
// nothing; the generic branch uses Qt's own waits in short slices, which any
// platform Qt supports can build. The Windows branch reads and writes the
// port's handle itself with timed overlapped reads and an event to wake it,
// since the port object's own reading depends on comm events that not every
// serial driver delivers. The worker's reads and writes therefore go through
// here too: elsewhere they are the port object's own.
class PortWaiter
{
public:
    // What ended one wait.
    enum class Event {
        Readable, // the port object holds bytes it did not hold before
        Writable, // the port took more of the bytes it had to write
        Woken,    // wake() was called
        HungUp,   // the port was ready but gave nothing: its error() says why
        Idle,     // nothing happened within the wait's limit, or it was interrupted
    };

    // The port's native handle: a descriptor on POSIX, a HANDLE on Windows.
    using Descriptor = decltype(std::declval<QSerialPort>().handle());
    // What handle() gives for a closed port (-1, or INVALID_HANDLE_VALUE).
    static inline const Descriptor kNoDescriptor = Descriptor(-1);

    PortWaiter();
    ~PortWaiter();
    PortWaiter(const PortWaiter &) = delete;
    PortWaiter &operator=(const PortWaiter &) = delete;

    // Runs on the thread that owns `port`. Watches for bytes to read only
    // when `wantRead` is set, and for room to write only when `wantWrite` is
    // set: a port with nothing to write is always writable. A hung-up port
    // ends the wait either way, so a device that goes away is noticed while
    // its bytes are held back too.
    Event wait(QSerialPort &port, bool wantRead, bool wantWrite);
    // Ends the current or the next wait; safe from any thread.
    void wake();

    // Whether the other end of the open port `descriptor` has gone (an
    // unplugged adapter, a pseudo-terminal whose master closed). Safe from
    // any thread. Where the platform cannot tell, true for any open port: the
    // port's own error is then taken at its word.
    static bool hungUp(Descriptor descriptor);

    // The worker's I/O on `port`, on the thread that owns it.
    qint64 bytesAvailable(QSerialPort &port) const;
    QByteArray readAll(QSerialPort &port);
    // Takes what the port has ready now, up to about `limit` bytes held, without waiting.
    void takeArrived(QSerialPort &port, qint64 limit);
    void write(QSerialPort &port, const QByteArray &bytes);
    qint64 bytesToWrite(const QSerialPort &port) const;
    // True once the port took more of the bytes it had to write within `ms`.
    bool waitForBytesWritten(QSerialPort &port, int ms);
    // The port's error, or one the waiter's own reads and writes met.
    QSerialPort::SerialPortError error(const QSerialPort &port) const;
    void clearError(QSerialPort &port);
    // Before the port leaves the worker's thread: ends the waiter's own
    // pending I/O on it within a bound; bytes it read stay for the next run.
    void release(QSerialPort &port);
    // At the port's close: drops what the waiter still holds for it.
    void forget();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
