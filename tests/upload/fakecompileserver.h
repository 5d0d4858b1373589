#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace httplib {
class Server;
}

// A stand-in compile server on loopback, on cpp-httplib in a thread of its
// own. It records every request and answers each with the reply set last.
class FakeCompileServer
{
public:
    struct Reply
    {
        int status = 200;
        QByteArray contentType;
        std::optional<QByteArray> disposition;
        QByteArray body;
        bool chunked = false;  // sent slowly, in three chunks
        bool hold = false;     // answered only after release()
        QByteArray retryAfter; // a Retry-After header when set
    };
    struct Request
    {
        QString method;
        QString path;
        QString contentType;
        QByteArray body;
        QByteArray token; // the X-Boardlink-Token header, if any
    };

    FakeCompileServer();
    ~FakeCompileServer();
    FakeCompileServer(const FakeCompileServer &) = delete;
    FakeCompileServer &operator=(const FakeCompileServer &) = delete;

    quint16 port() const { return m_port; }
    void setReply(const Reply &reply);
    // Lets held requests answer; "never" is a held reply nobody releases.
    void release();
    QList<Request> requests() const;
    int requestCount() const;
    // When the handler last handed a whole (unchunked) reply to the server to send.
    std::chrono::steady_clock::time_point lastAnswered() const;

    static Reply image(const QByteArray &body,
                       const QByteArray &disposition = "attachment; filename=sketch.ino.hex");
    static Reply text(const QByteArray &message);
    static Reply status(int code);
    static Reply never();

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    quint16 m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_open = false;
    bool m_stopping = false;
    Reply m_reply;
    QList<Request> m_requests;
    std::chrono::steady_clock::time_point m_answered;
};
