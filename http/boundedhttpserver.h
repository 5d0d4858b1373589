#pragma once

#include "requeststream.h"

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// An httplib server that a few slow clients cannot stop. httplib serves each
// connection on a worker and only bounds the wait for each byte, so clients
// that drip their headers hold workers for as long as they like, and with
// all of them held every other request waits. Here each request must arrive
// whole within `requestTimeout` of its first byte (else its connection is
// closed, or a late body answered as broken), and connections are served on
// a pool that grows to `maxConnections` threads.
//
// A connection carries a second request only when the first one was read to
// its end: after a malformed request, a refusal that left the body unread, a
// body framed in any way but one plain Content-Length, the connection is
// closed, so that no byte of one request is ever taken as the start of
// another. Peers may be refused as soon as they connect, before anything of
// theirs is read, and one peer's open connections are bounded.
class BoundedHttpServer : public httplib::Server
{
public:
    struct Limits
    {
        std::chrono::milliseconds requestTimeout{10000};
        size_t maxConnections = 128;
        RequestStream::HeadLimits head;
        size_t maxPerPeer = 0; // connections one peer may hold open; 0: any
    };

    // Who may connect, asked on the connection's thread before anything is
    // read from it. Any member may be empty.
    struct PeerPolicy
    {
        // A text that refuses the peer (answered 403, then closed); empty admits it.
        std::function<std::string(const std::string &address)> refusal;
        // Peers that `maxPerPeer` does not bound: a proxy carries many clients.
        std::function<bool(const std::string &address)> unbounded;
        // Told of each connection refused before its request was read.
        std::function<void(const std::string &address, int status, const std::string &text)>
                refused;
    };

    explicit BoundedHttpServer(const Limits &limits);

    // Before listening.
    void setPeerPolicy(PeerPolicy policy) { m_peerPolicy = std::move(policy); }

    // Serves one connection on the calling thread as if it had been
    // accepted, and closes it; for tests and fuzzing.
    bool serveSocket(socket_t sock) { return process_and_close_socket(sock); }

    // httplib listens with a backlog of 5, so a burst of connections beyond
    // that waits for the client's SYN retry, a second or more. Call after
    // binding.
    void widenBacklog();

    // About the request being served on this thread, for its handlers.
    // Whether it ran past its deadline.
    static bool requestTimedOut();
    // Whether its head was over the bounds (httplib then answers 400).
    static bool headTooLarge();
    // The peer's address, also when httplib could not read the request.
    static std::string peerAddress();
    // Whether a header field of this name was sent, empty or not: httplib
    // drops the fields that have no value.
    static bool headerSent(const std::string &name);

private:
    // Replaces httplib's connection loop: the same keep-alive rules, with a
    // stream that enforces the request deadline and the head's bounds.
    bool process_and_close_socket(socket_t sock) override;
    bool serve(socket_t sock);
    // Counts a connection against its peer's bound; false when it is full.
    bool enterPeer(const std::string &address);
    void leavePeer(const std::string &address);

    const Limits m_limits;
    PeerPolicy m_peerPolicy;
    std::mutex m_peersMutex;
    std::map<std::string, size_t> m_peers; // open connections of bounded peers
};
