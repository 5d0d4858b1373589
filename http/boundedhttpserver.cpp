#include "boundedhttpserver.h"

#include "connectionpool.h"
#include "requeststream.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

std::chrono::milliseconds duration(time_t sec, time_t usec)
{
    return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

} // namespace

BoundedHttpServer::BoundedHttpServer(const Limits &limits)
    : m_limits(limits)
{
    const size_t maxConnections = limits.maxConnections;
    new_task_queue = [maxConnections] { return new ConnectionPool(maxConnections); };
}

void BoundedHttpServer::widenBacklog()
{
    // Listening again on a listening socket only changes its backlog.
    if (svr_sock_ != INVALID_SOCKET)
        ::listen(svr_sock_, SOMAXCONN);
}

bool BoundedHttpServer::requestTimedOut()
{
    return RequestStream::deadlinePassedOnThisThread();
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock)
{
    RequestStream stream(sock,
                         duration(read_timeout_sec_, read_timeout_usec_),
                         duration(write_timeout_sec_, write_timeout_usec_));
    const auto idle = std::chrono::seconds(keep_alive_timeout_sec_);
    bool served = false;
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
        if (svr_sock_ == INVALID_SOCKET || !stream.waitForRequest(idle))
            break;
        stream.setDeadline(RequestStream::Clock::now() + m_limits.requestTimeout);
        bool closed = false;
        served = process_request(stream, count == 1, closed, nullptr);
        // What a late client sends next is the rest of its old request.
        if (!served || closed || RequestStream::deadlinePassedOnThisThread())
            break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}
