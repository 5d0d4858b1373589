/*
 * Serves canned replies to POST requests on a loopback port, with the listening loop in a thread
 * of its own. The handler records a request before it looks at the reply, so a test can see that a
 * request has arrived while its answer is still held. Handlers and the test's thread share the
 * reply, the request list, the flags and the answer time, all under m_mutex. A held handler sleeps
 * on m_released until release() or the destructor wakes it, and setReply() shuts that gate again
 * for later requests.
 */
#include "fakecompileserver.h"

#include <httplib.h>

#include <chrono>

FakeCompileServer::FakeCompileServer()
    : m_server(std::make_unique<httplib::Server>())
    , m_reply(image("image"))
{
    m_server->Post(R"(/.*)", [this](const httplib::Request &request, httplib::Response &response) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_requests.append(
                {QString::fromStdString(request.method),
                 QString::fromStdString(request.path),
                 QString::fromStdString(request.get_header_value("Content-Type")),
                 QByteArray::fromStdString(request.body),
                 QByteArray::fromStdString(request.get_header_value("X-Boardlink-Token"))});
        // A copy, so a later setReply() does not alter the answer of a request already held.
        const Reply reply = m_reply;
        // Waiting gives up the mutex, so further requests can be recorded meanwhile.
        if (reply.hold)
            m_released.wait(lock, [this] { return m_open || m_stopping; });
        if (m_stopping) {
            response.status = 503;
            return;
        }
        // Needed before the unchunked branch, which locks the same non-recursive mutex again.
        lock.unlock();

        response.status = reply.status;
        if (!reply.retryAfter.isEmpty())
            response.set_header("Retry-After", reply.retryAfter.toStdString());
        if (reply.disposition)
            response.set_header("Content-Disposition", reply.disposition->toStdString());
        const std::string contentType = reply.contentType.toStdString();
        if (!reply.chunked) {
            response.set_content(reply.body.toStdString(), contentType.c_str());
            std::lock_guard<std::mutex> answered(m_mutex);
            // Taken before the handler returns, and so before the client can have the reply.
            m_answered = std::chrono::steady_clock::now();
            return;
        }
        // The provider runs after this handler has returned, so it carries its own copy of the
        // body.
        const QByteArray body = reply.body;
        response.set_chunked_content_provider(
                contentType, [body](size_t offset, httplib::DataSink &sink) {
                    // Rounded up so that three pieces cover the body: 100 bytes go as 34, 34 and
                    // 32, with 50 ms before each. An empty body ends at once.
                    const size_t piece = size_t(body.size()) / 3 + 1;
                    if (offset < size_t(body.size())) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        sink.write(body.constData() + offset,
                                   std::min(piece, size_t(body.size()) - offset));
                    } else {
                        sink.done();
                    }
                    return true;
                });
    });
    // One request per connection, so that stopping never waits out a keep-alive.
    m_server->set_keep_alive_max_count(1);
    const int port = m_server->bind_to_any_port("127.0.0.1");
    // A failed bind leaves port 0, which also skips the wait below.
    m_port = port > 0 ? quint16(port) : 0;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() is lost on a server that has not begun to listen: wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_port && !m_server->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCompileServer::~FakeCompileServer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set and announced before stop(), because the listening thread ends only after its
        // handlers have, and a held one would block the join.
        m_stopping = true;
    }
    m_released.notify_all();
    m_server->stop();
    m_thread.join();
}

// After a release(), wait for the held answers before calling this: a handler that wakes to find
// the gate shut again goes on waiting.
void FakeCompileServer::setReply(const Reply &reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reply = reply;
    m_open = false;
}

void FakeCompileServer::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
    }
    m_released.notify_all();
}

QList<FakeCompileServer::Request> FakeCompileServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int FakeCompileServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

// The clock's epoch until a first unchunked reply has been made.
std::chrono::steady_clock::time_point FakeCompileServer::lastAnswered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answered;
}

FakeCompileServer::Reply FakeCompileServer::image(const QByteArray &body,
                                                  const QByteArray &disposition)
{
    Reply reply;
    reply.contentType = "application/octet-stream";
    reply.disposition = disposition;
    reply.body = body;
    return reply;
}

FakeCompileServer::Reply FakeCompileServer::text(const QByteArray &message)
{
    Reply reply;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = message;
    return reply;
}

FakeCompileServer::Reply FakeCompileServer::status(int code)
{
    Reply reply;
    reply.status = code;
    reply.contentType = "text/plain";
    reply.body = "no";
    return reply;
}

FakeCompileServer::Reply FakeCompileServer::never()
{
    Reply reply = image("late");
    reply.hold = true;
    return reply;
}
