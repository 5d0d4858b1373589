#pragma once

#include <httplib.h>

#include <chrono>

// One connection's socket as httplib reads and writes it, with a deadline
// for the whole request on top of the timeout for each read. httplib's own
// stream starts its read timeout afresh on every byte, so a client sending a
// byte a second could hold its worker for ever; here every read ends at the
// request's deadline. Bytes read ahead stay buffered for the next request on
// the connection.
class RequestStream : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;

    RequestStream(socket_t socket,
                  std::chrono::milliseconds readTimeout,
                  std::chrono::milliseconds writeTimeout);

    // Waits at most `idle` for the first byte of the next request.
    bool waitForRequest(std::chrono::milliseconds idle) const;
    // Reads for the request now starting end at `deadline`.
    void setDeadline(Clock::time_point deadline);
    // Whether a read of the current request on this thread failed because
    // its deadline had passed. The handlers run on the stream's thread, so
    // they can tell a late request from a broken one.
    static bool deadlinePassedOnThisThread();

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
    Clock::time_point m_deadline = Clock::time_point::max();
    char m_buffer[4096];
    size_t m_begin = 0;
    size_t m_end = 0;
};
