#include "portwaiter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Without a wake-up pipe nothing could end a wait on a silent port, so the
// worker then looks at its flag this often instead.
constexpr int kWaitWithoutPipeMs = 2;

} // namespace

struct PortWaiter::State
{
    int wakeRead = -1; // a byte in this pipe ends the wait: a write, a stop
    int wakeWrite = -1;
};

PortWaiter::PortWaiter()
    : m_state(std::make_unique<State>())
{
    int wakePipe[2];
    if (::pipe(wakePipe) != 0)
        return;
    for (int fd : wakePipe) { // never blocks, never inherited by avrdude
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    m_state->wakeRead = wakePipe[0];
    m_state->wakeWrite = wakePipe[1];
}

PortWaiter::~PortWaiter()
{
    if (m_state->wakeRead >= 0) {
        ::close(m_state->wakeRead);
        ::close(m_state->wakeWrite);
    }
}

PortWaiter::Event PortWaiter::wait(QSerialPort &port, bool wantRead, bool wantWrite)
{
    const int wakeRead = m_state->wakeRead;
    // poll() reports a hang-up whatever was asked for.
    const short portEvents = short((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    pollfd fds[2]{{port.handle(), portEvents, 0}, {wakeRead, POLLIN, 0}};
    const bool canWake = wakeRead >= 0;
    if (::poll(fds, canWake ? 2 : 1, canWake ? -1 : kWaitWithoutPipeMs) <= 0)
        return Event::Idle;
    const bool woken = fds[1].revents & POLLIN;
    if (woken) {
        char drain[64];
        while (::read(wakeRead, drain, sizeof drain) > 0) {
        }
    }
    const short ready = fds[0].revents;
    if (ready & ~POLLOUT) {
        if (port.waitForReadyRead(0)) // reads, or raises the port's error
            return Event::Readable;
        if (ready & (POLLHUP | POLLERR | POLLNVAL))
            return Event::HungUp;
    } else if (ready & POLLOUT) {
        port.waitForBytesWritten(0);
        return Event::Writable;
    }
    return woken ? Event::Woken : Event::Idle;
}

void PortWaiter::wake()
{
    if (m_state->wakeWrite >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(m_state->wakeWrite, &byte, 1);
    }
}

bool PortWaiter::hungUp(Descriptor descriptor)
{
    if (descriptor < 0)
        return false;
    pollfd pfd{descriptor, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}
