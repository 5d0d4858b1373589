#pragma once

#include <httplib.h>

#include <chrono>

// One connection's socket as httplib reads and writes it, with a deadline
// for the whole request on top of the timeout for each read. httplib's own
// stream starts its read timeout afresh on every byte, so a client sending a
// byte a second could hold its worker for ever; here every read ends at the
// request's deadline. Bytes read ahead stay buffered for the next request on
// the connection.
//
// The head of a request (its request line and header fields) is bounded as
// well: httplib keeps every header line it reads, however many, so a peer
// could fill memory with them before any handler sees the request. Past
// `maxHeadBytes` or `maxHeadLines` lines, reads of the head fail, and httplib
// answers 400.
class RequestStream : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;

    struct HeadLimits
    {
        size_t maxBytes = 64 * 1024;
        size_t maxLines = 102; // the request line, 100 fields, the blank line
    };

    RequestStream(socket_t socket,
                  std::chrono::milliseconds readTimeout,
                  std::chrono::milliseconds writeTimeout,
                  const HeadLimits &head);

    // Waits at most `idle` for the first byte of the next request.
    bool waitForRequest(std::chrono::milliseconds idle) const;
    // A request starts: its reads end at `deadline`, and its head is bounded
    // until endHead().
    void beginRequest(Clock::time_point deadline);
    // httplib has read the head; what follows is the body.
    void endHead();
    // Bytes handed to httplib on this connection so far.
    size_t consumed() const { return m_consumed; }
    // The current request's head as it came, while it is read and after.
    const std::string &head() const { return m_head; }
    // Whether a read of the current request on this thread failed because
    // its deadline had passed. The handlers run on the stream's thread, so
    // they can tell a late request from a broken one.
    static bool deadlinePassedOnThisThread();
    // Whether the current request on this thread had more head than allowed.
    static bool headTooLargeOnThisThread();

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char *ptr, size_t size) override;
    ssize_t write(const char *ptr, size_t size) override;
    void get_remote_ip_and_port(std::string &ip, int &port) const override;
    void get_local_ip_and_port(std::string &ip, int &port) const override;
    socket_t socket() const override { return m_socket; }

private:
    // Waits for `events` at most `timeout`; true when they came.
    bool poll(short events, std::chrono::milliseconds timeout) const;
    std::chrono::milliseconds readWait() const;

    const socket_t m_socket;
    const std::chrono::milliseconds m_readTimeout;
    const std::chrono::milliseconds m_writeTimeout;
    const HeadLimits m_headLimits;
    Clock::time_point m_deadline = Clock::time_point::max();
    bool m_inHead = false;
    size_t m_headLines = 0;
    std::string m_head;
    size_t m_consumed = 0;
    char m_buffer[4096];
    size_t m_begin = 0;
    size_t m_end = 0;
};
