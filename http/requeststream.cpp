/*
 * Carries one socket's bytes between the kernel and httplib, through a read buffer that outlives a
 * single request. beginRequest() has to come before a request's reads, since it sets the deadline
 * and clears the head and the failure flags; endHead() then lifts the head's bounds. read() uses
 * up the buffer first and turns to the socket when nothing is left, waiting as long as readWait()
 * allows.
 */
#include "requeststream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

void endpoint(const sockaddr_storage &address, socklen_t length, std::string &ip, int &port)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address),
                    length,
                    host,
                    sizeof host,
                    service,
                    sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV)
        == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

// Per thread, so that code holding no stream can ask, on the thread that did the reading. A thread
// may serve many requests, so a flag would carry over if beginRequest() did not clear it.
thread_local bool t_deadlinePassed = false;
thread_local bool t_headTooLarge = false;

} // namespace

RequestStream::RequestStream(socket_t socket,
                             std::chrono::milliseconds readTimeout,
                             std::chrono::milliseconds writeTimeout,
                             const HeadLimits &head)
    : m_socket(socket)
    , m_readTimeout(readTimeout)
    , m_writeTimeout(writeTimeout)
    , m_headLimits(head)
{}

void RequestStream::beginRequest(Clock::time_point deadline)
{
    m_deadline = deadline;
    m_inHead = true;
    m_headLines = 0;
    m_head.clear();
    t_deadlinePassed = false;
    t_headTooLarge = false;
}

void RequestStream::endHead()
{
    m_inHead = false;
}

bool RequestStream::deadlinePassedOnThisThread()
{
    return t_deadlinePassed;
}

bool RequestStream::headTooLargeOnThisThread()
{
    return t_headTooLarge;
}

bool RequestStream::waitForRequest(std::chrono::milliseconds idle) const
{
    return m_begin < m_end || poll(POLLIN, idle);
}

bool RequestStream::is_readable() const
{
    return m_begin < m_end || poll(POLLIN, readWait());
}

bool RequestStream::is_writable() const
{
    return poll(POLLOUT, m_writeTimeout);
}

ssize_t RequestStream::read(char *ptr, size_t size)
{
    if (m_begin == m_end) {
        const std::chrono::milliseconds wait = readWait();
        if (!poll(POLLIN, wait)) {
            // A wait shorter than the read timeout was cut by the deadline. With a 5000 ms timeout
            // and 1200 ms left the wait is 1200 and the flag is set; with 8000 ms left it is 5000,
            // an ordinary timeout.
            t_deadlinePassed = wait < m_readTimeout;
            return -1;
        }
        ssize_t n;
        do {
            n = ::recv(m_socket, m_buffer, sizeof m_buffer, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return n;
        m_begin = 0;
        m_end = size_t(n);
    }
    size_t count = std::min(size, m_end - m_begin);
    if (m_inHead) {
        // With 65536 bytes allowed and 65500 kept, at most 36 more pass, and the next read gets 0
        // and fails. The subtraction cannot wrap, as m_head grows only by counts capped here.
        count = std::min(count, m_headLimits.maxBytes - m_head.size());
        const char *const from = m_buffer + m_begin;
        m_headLines += size_t(std::count(from, from + count, '\n'));
        if (count == 0 || m_headLines > m_headLimits.maxLines) {
            t_headTooLarge = true;
            return -1;
        }
        m_head.append(from, count);
    }
    std::memcpy(ptr, m_buffer + m_begin, count);
    m_begin += count;
    m_consumed += count;
    return ssize_t(count);
}

ssize_t RequestStream::write(const char *ptr, size_t size)
{
    if (!is_writable())
        return -1;
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL a peer that has gone away could raise SIGPIPE, which ends the
        // process by default.
        n = ::send(m_socket, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

void RequestStream::get_remote_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        endpoint(address, length, ip, port);
}

void RequestStream::get_local_ip_and_port(std::string &ip, int &port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        endpoint(address, length, ip, port);
}

bool RequestStream::poll(short events, std::chrono::milliseconds timeout) const
{
    // Fixed once, so that a signal interrupting the wait does not start the timeout afresh.
    const Clock::time_point end = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd fd{m_socket, events, 0};
        const int ready
                = ::poll(&fd, 1, int(std::max<std::chrono::milliseconds::rep>(0, left.count())));
        // A hang-up or error counts as ready, so that the recv or send that follows can report it.
        if (ready > 0)
            return (fd.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

std::chrono::milliseconds RequestStream::readWait() const
{
    if (m_deadline == Clock::time_point::max())
        return m_readTimeout;
    // Rounded up, so 0.4 ms left waits 1 ms, not 0. A deadline already past gives a negative
    // value, which becomes 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), m_readTimeout);
}
