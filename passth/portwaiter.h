#pragma once

#include <QSerialPort>

#include <memory>
#include <utility>

// The serial worker's one blocking wait, and the only place that knows how the
// platform waits on a port. The POSIX branch sleeps in poll() on the port's
// descriptor and a wake-up pipe with no time limit, so an idle port costs
// nothing; the generic branch uses Qt's own waits in short slices, which any
// platform Qt supports can build.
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

private:
    struct State;
    std::unique_ptr<State> m_state;
};
