#include "boundedhttpserver.h"

#include "connectionpool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds duration(time_t sec, time_t usec)
{
    return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

thread_local std::string t_peer;
thread_local const RequestStream *t_stream = nullptr;

std::string peerOf(socket_t sock)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST];
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&address), &length) != 0
        || getnameinfo(reinterpret_cast<const sockaddr *>(&address),
                       length,
                       host,
                       sizeof host,
                       nullptr,
                       0,
                       NI_NUMERICHOST)
                   != 0)
        return {};
    return host;
}

bool sameName(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x))
                      == std::tolower(static_cast<unsigned char>(y));
           });
}

void sendAll(socket_t sock, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd fd{sock, POLLOUT, 0};
        if (::poll(&fd, 1, 1000) <= 0)
            return;
        const ssize_t n = ::send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += size_t(n);
    }
}

// Answers a connection whose request is never read, then ends it. What the
// peer already sent is read for a moment first: closing a socket with
// unread bytes resets the connection, and the peer could lose the answer.
void refuseUnread(socket_t sock, int status, const char *reason, const std::string &text)
{
    sendAll(sock,
            "HTTP/1.1 " + std::to_string(status) + ' ' + reason
                    + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                    + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    ::shutdown(sock, SHUT_WR);
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(50);
    char sink[4096];
    for (size_t drained = 0; drained < 64 * 1024;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd fd{sock, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, int(left.count())) <= 0)
            break;
        const ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
        drained += size_t(std::max<ssize_t>(n, 0));
    }
}

// How the request whose head httplib has just read is framed: where it ends
// on the connection, or that the connection cannot be trusted past it.
struct Framing
{
    bool known = false; // false: close after the answer
    size_t end = 0;     // the stream's count of bytes at the request's last

    static Framing of(const httplib::Request &request, size_t headEnd)
    {
        Framing framing;
        // A chunked or otherwise coded body, or two lengths, may be read
        // differently by a proxy in front; only a plain length is followed.
        if (request.has_header("Transfer-Encoding")
            || request.get_header_value_count("Content-Length") > 1)
            return framing;
        const std::string length = request.get_header_value("Content-Length");
        if (length.size() > 15 || !std::all_of(length.begin(), length.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            return framing;
        framing.known = true;
        framing.end = headEnd + (length.empty() ? 0 : size_t(std::stoull(length)));
        return framing;
    }
};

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

bool BoundedHttpServer::headTooLarge()
{
    return RequestStream::headTooLargeOnThisThread();
}

std::string BoundedHttpServer::peerAddress()
{
    return t_peer;
}

bool BoundedHttpServer::headerSent(const std::string &name)
{
    if (!t_stream)
        return false;
    const std::string &head = t_stream->head();
    // Field lines follow the request line, each up to its colon.
    size_t line = head.find('\n');
    while (line != std::string::npos && line + 1 < head.size()) {
        const size_t start = line + 1;
        line = head.find('\n', start);
        const size_t colon = head.find(':', start);
        if (colon != std::string::npos && (line == std::string::npos || colon < line)
            && sameName(head.substr(start, colon - start), name))
            return true;
    }
    return false;
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock)
{
    t_peer = peerOf(sock);
    const std::string refusal = m_peerPolicy.refusal ? m_peerPolicy.refusal(t_peer) : std::string();
    const bool bounded = m_limits.maxPerPeer > 0
                         && !(m_peerPolicy.unbounded && m_peerPolicy.unbounded(t_peer));
    bool served = false;
    if (!refusal.empty()) {
        refuseUnread(sock, 403, "Forbidden", refusal);
        if (m_peerPolicy.refused)
            m_peerPolicy.refused(t_peer, 403, refusal);
    } else if (bounded && !enterPeer(t_peer)) {
        const std::string text = "busy: this computer (" + t_peer + ") already has "
                                 + std::to_string(m_limits.maxPerPeer)
                                 + " connections open to the server, the most one computer may "
                                   "have; try again when one has ended";
        refuseUnread(sock, 503, "Service Unavailable", text);
        if (m_peerPolicy.refused)
            m_peerPolicy.refused(t_peer, 503, text);
    } else {
        served = serve(sock);
        if (bounded)
            leavePeer(t_peer);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    t_peer.clear();
    return served;
}

bool BoundedHttpServer::serve(socket_t sock)
{
    RequestStream stream(sock,
                         duration(read_timeout_sec_, read_timeout_usec_),
                         duration(write_timeout_sec_, write_timeout_usec_),
                         m_limits.head);
    t_stream = &stream;
    const auto idle = std::chrono::seconds(keep_alive_timeout_sec_);
    bool served = false;
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
        if (svr_sock_ == INVALID_SOCKET || !stream.waitForRequest(idle))
            break;
        stream.beginRequest(Clock::now() + m_limits.requestTimeout);
        Framing framing;
        const auto headRead = [&stream, &framing](httplib::Request &request) {
            stream.endHead();
            framing = Framing::of(request, stream.consumed());
            // The answer then says that the connection ends with it.
            if (!framing.known) {
                request.headers.erase("Connection");
                request.set_header("Connection", "close");
            }
        };
        bool closed = false;
        served = process_request(stream, count == 1, closed, headRead);
        // What a late client sends next is the rest of its old request, and
        // so is whatever follows a request that was not read to its end.
        if (!served || closed || RequestStream::deadlinePassedOnThisThread() || !framing.known
            || stream.consumed() != framing.end)
            break;
    }
    t_stream = nullptr;
    return served;
}

bool BoundedHttpServer::enterPeer(const std::string &address)
{
    const std::lock_guard<std::mutex> lock(m_peersMutex);
    size_t &open = m_peers[address];
    if (open >= m_limits.maxPerPeer)
        return false;
    ++open;
    return true;
}

void BoundedHttpServer::leavePeer(const std::string &address)
{
    const std::lock_guard<std::mutex> lock(m_peersMutex);
    const auto it = m_peers.find(address);
    if (it != m_peers.end() && --it->second == 0)
        m_peers.erase(it);
}
