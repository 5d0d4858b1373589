#pragma once

#include "accesspolicy.h"
#include "compilemetrics.h"
#include "compilesettings.h"
#include "sketchcompiler.h"

#include <atomic>
#include <memory>

class BoundedHttpServer;
class CoreWarmUp;

namespace httplib {
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

// The HTTP side: POST /compiler with the form fields boardname, userid and
// inocontent (and board-variant, see BuiltInBoards) answers with the image as
// an attachment, or with a text/plain message the agent shows on the page;
// 503 with Retry-After when the line for a slot is full. GET /boards lists
// the boards (see BoardsReport), GET /healthz answers 200 once every board's
// core is warm (503 before), GET /metrics the counters in the Prometheus text
// format. Requests are served on a growing thread pool; everything else
// answers 404.
class CompileServer
{
public:
    explicit CompileServer(const CompileSettings &settings);
    ~CompileServer();
    CompileServer(const CompileServer &) = delete;
    CompileServer &operator=(const CompileServer &) = delete;

    // Binds to the configured address and port, or to any free port when the
    // port is 0. Returns the port, or -1.
    int bind();
    // Serves until stop(); blocks the calling thread.
    bool listen();
    // Safe from any thread, also before listen() has started serving.
    // Compiles under way are ended and answered 503.
    void stop();
    bool isRunning() const;
    // Serves one connected socket on the calling thread, then closes it;
    // for fuzzing.
    void serveConnection(int socket);

    // Compiles once, in the background, for every board that can be compiled
    // for here and keeps a build cache (see CoreWarmUp). Called before
    // listen().
    void startWarmUp();
    // Whether the warm-up has ended for every board, or was never started:
    // from then on no page compile waits for a cold core.
    bool warmedUp() const;

private:
    void handleCompile(const httplib::Request &request,
                       httplib::Response &response,
                       const httplib::ContentReader &reader);
    enum class BodyState { Complete, TooLarge, Broken };
    BodyState readBody(const httplib::Request &request,
                       httplib::Response &response,
                       const httplib::ContentReader &reader,
                       std::string *body);
    void answerCompile(const std::string &body, httplib::Response &response);
    // Answers 408 when the request did not arrive in time.
    bool late(httplib::Response &response) const;
    // Answers 431 when the request's head was over the bounds.
    bool tooLargeHead(httplib::Response &response) const;
    // Answers 403 when the access policy refuses the request.
    bool refused(const httplib::Request &request, httplib::Response &response);
    void answerHealth(const httplib::Request &request, httplib::Response &response);
    void answerMetrics(const httplib::Request &request, httplib::Response &response);
    // The boards /healthz waits for, and why those whose warm-up failed did.
    QStringList coldBoards(QStringList *failures = nullptr) const;
    // The largest form body a sketch within its bound can take.
    size_t maxBodyBytes() const;

    const CompileSettings m_settings;
    const AccessPolicy m_policy;
    SketchCompiler m_compiler;
    CompileMetrics m_metrics;
    // Ends (cancelled) before the compiler it uses.
    std::unique_ptr<CoreWarmUp> m_warmUp;
    std::unique_ptr<BoundedHttpServer> m_server;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_listening{false};
};
