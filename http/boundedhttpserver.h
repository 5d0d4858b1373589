#pragma once

#include <httplib.h>

#include <chrono>

// An httplib server that a few slow clients cannot stop. httplib serves each
// connection on a worker and only bounds the wait for each byte, so clients
// that drip their headers hold workers for as long as they like, and with
// all of them held every other request waits. Here each request must arrive
// whole within `requestTimeout` of its first byte (else its connection is
// closed, or a late body answered as broken), and connections are served on
// a pool that grows to `maxConnections` threads.
class BoundedHttpServer : public httplib::Server
{
public:
    struct Limits
    {
        std::chrono::milliseconds requestTimeout{10000};
        size_t maxConnections = 128;
    };

    explicit BoundedHttpServer(const Limits &limits);

    // httplib listens with a backlog of 5, so a burst of connections beyond
    // that waits for the client's SYN retry, a second or more. Call after
    // binding.
    void widenBacklog();

    // Whether the request being read on this thread ran past its deadline.
    static bool requestTimedOut();

private:
    // Replaces httplib's connection loop: the same keep-alive rules, with a
    // stream that enforces the request deadline.
    bool process_and_close_socket(socket_t sock) override;

    const Limits m_limits;
};
