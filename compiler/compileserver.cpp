/*
 * Connects an HTTP server to the sketch compiler, the access policy and the counters. A request
 * starts with a fresh per-thread trace, goes to the handler of its route, and ends in one log line
 * built from that trace. A posted compile has its body read, is judged by the access policy, then
 * parsed as a form and compiled; the result becomes an HTTP answer and a metrics entry. Handlers
 * run on pool threads and share the settings, policy, compiler, counters and warm-up held by the
 * server object. The calls come in the order startWarmUp(), bind(), listen(); stop() may come from
 * another thread at any point.
 */
#include "compileserver.h"

#include "compilerlog.h"

#include "boardsreport.h"
#include "boundedhttpserver.h"
#include "corewarmup.h"
#include "sharedtoken.h"

#include <QDebug>

#include <httplib.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char kFormType[] = "application/x-www-form-urlencoded";
const char kTextType[] = "text/plain; charset=utf-8";

// What the log line of the request being served on this pool thread says.
struct RequestTrace
{
    // Set when the object is made, so assigning a new RequestTrace restarts the clock. The time
    // logged therefore leaves out the reading of the headers, which comes before routing.
    Clock::time_point start = Clock::now();
    // Short words for the log; the client gets a text of its own, which may differ.
    QString verdict;
    QString client; // as the access policy names it
};
// httplib runs the handlers and the logger of one request on the same thread, so the trace needs
// no lock and no passing around.
thread_local RequestTrace t_trace;

// Sends `text` to the client and leaves `verdict` in the trace, where the logger picks it up once
// the answer is written.
void answerText(httplib::Response &response,
                int status,
                const QString &text,
                const QString &verdict)
{
    response.status = status;
    response.set_content(text.toStdString(), kTextType);
    t_trace.verdict = verdict;
}

// Status 200 although the callers' compile failed: the content type, text here and octet-stream
// for an image, tells the client which of the two it got.
void answerBytes(httplib::Response &response, const QByteArray &text, const QString &verdict)
{
    response.status = 200;
    response.set_content(text.toStdString(), kTextType);
    t_trace.verdict = verdict;
}

bool startsWith(const std::string &text, const char *prefix)
{
    // With position 0, rfind() tries a match at the start only, so a long text is not searched
    // through.
    return text.rfind(prefix, 0) == 0;
}

QList<QByteArray> headerValues(const httplib::Request &request, const char *name)
{
    // Whole values from the header map: get_header_value() hands out a C
    // string, which would end "localhost\0.evil.example" at its NUL.
    QList<QByteArray> values;
    // The map compares names without regard to case and keeps repeated headers, so two Host
    // headers give two values and a missing one gives an empty list.
    const auto range = request.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        values.append(QByteArray::fromStdString(it->second));
    return values;
}

// Folds a result into the few outcome labels the metrics count. The verdicts are compared as text
// with those SketchCompiler sets: a verdict reworded there without a change here would be counted
// as "rejected", the label for whatever matches nothing above it.
QString outcomeOf(const SketchCompiler::Result &result)
{
    if (result.ok)
        return QStringLiteral("ok");
    if (result.status == 503)
        return QStringLiteral("busy");
    if (result.verdict == QLatin1String("compile failed"))
        return QStringLiteral("compile_error");
    if (result.verdict == QLatin1String("timed out"))
        return QStringLiteral("timeout");
    if (result.verdict == QLatin1String("server error")
        || result.verdict == QLatin1String("compiler did not start"))
        return QStringLiteral("server_error");
    return QStringLiteral("rejected");
}

CompileMetrics::Cache cacheOf(const SketchCompiler::Result &result)
{
    // Without a default label, a compiler that warns about unhandled enumerators points here when
    // a new cache state is added.
    switch (result.cache) {
    case SketchCompiler::Result::Cache::Hit:
        return CompileMetrics::Cache::Hit;
    case SketchCompiler::Result::Cache::Miss:
        return CompileMetrics::Cache::Miss;
    case SketchCompiler::Result::Cache::None:
        break;
    }
    return CompileMetrics::Cache::None;
}

} // namespace

// The handlers set up here capture `this`, so the object must stay where it is for as long as the
// server lives. The server is declared after the compiler, counters and warm-up, and so is
// destroyed before the things its handlers use.
CompileServer::CompileServer(const CompileSettings &settings)
    : m_settings(settings)
    , m_policy(settings.accessRules())
    , m_compiler(settings)
    , m_metrics(settings.boards.keys())
    , m_server(std::make_unique<BoundedHttpServer>(
              BoundedHttpServer::Limits{std::chrono::milliseconds(settings.requestTimeoutMs),
                                        size_t(settings.maxConnections),
                                        {},
                                        size_t(settings.connectionsPerClientLimit())}))
{
    // A peer outside the allowed networks is answered before anything it
    // sends is read: it cannot fill memory with headers or hold a worker.
    BoundedHttpServer::PeerPolicy peers;
    peers.refusal = [this](const std::string &peer) {
        return m_policy.peerRefusal(QString::fromStdString(peer)).toStdString();
    };
    // One proxy address carries the connections of many clients, so a bound per address would make
    // them all share a single client's allowance.
    peers.unbounded = [this](const std::string &peer) {
        return m_policy.isTrustedProxy(QString::fromStdString(peer));
    };
    // A connection refused this early never reaches routing or the request logger, so it is
    // counted and logged here. A 403 is counted as "network", another status as "connections".
    peers.refused = [this](const std::string &peer, int status, const std::string &text) {
        const QString reason
                = status == 403 ? QStringLiteral("network") : QStringLiteral("connections");
        m_metrics.recordRefusal(reason);
        qCInfo(lcCompiler).noquote()
                << QStringLiteral("connection %1 refused %2 (%3): %4")
                           .arg(status)
                           .arg(QString::fromStdString(peer), reason, QString::fromStdString(text));
    };
    m_server->setPeerPolicy(std::move(peers));

    // Runs before routing. A pool thread serves many requests, and without the reset one could log
    // the verdict or client of the request before it; Unhandled lets routing go on.
    const httplib::Server::HandlerWithResponse startTrace
            = [](const httplib::Request &, httplib::Response &) {
                  t_trace = RequestTrace();
                  return httplib::Server::HandlerResponse::Unhandled;
              };
    m_server->set_pre_routing_handler(startTrace);

    // The overload with a content reader: httplib leaves the body unread, so readBody() decides
    // how much of it is kept.
    m_server->Post("/compiler",
                   [this](const httplib::Request &request,
                          httplib::Response &response,
                          const httplib::ContentReader &reader) {
                       handleCompile(request, response, reader);
                   });
    m_server->Get("/healthz", [this](const httplib::Request &request, httplib::Response &response) {
        answerHealth(request, response);
    });
    m_server->Get("/metrics", [this](const httplib::Request &request, httplib::Response &response) {
        answerMetrics(request, response);
    });

    m_server->Get("/boards", [this](const httplib::Request &request, httplib::Response &response) {
        if (refused(request, response))
            return;
        response.status = 200;
        // The warm-up pointer is null when startWarmUp() was not called.
        response.set_content(BoardsReport::json(m_settings, m_warmUp.get()).toStdString(),
                             "application/json");
        t_trace.verdict = QStringLiteral("boards");
    });

    // httplib's own errors (unknown route, oversized body) come here with an
    // empty body; our answers already carry one.
    const httplib::Server::HandlerWithResponse onError = [this](const httplib::Request &request,
                                                                httplib::Response &response) {
        if (!response.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        // A request cut off by its deadline has no complete headers to judge.
        if (late(response) || tooLargeHead(response) || refused(request, response))
            return httplib::Server::HandlerResponse::Handled;
        // Reached when none of the three checks above has written an answer. The status httplib
        // chose is kept; one that is neither 404 nor 413 gets the general text.
        const QString text = response.status == 404   ? QStringLiteral("not found")
                             : response.status == 413 ? QStringLiteral("request too large")
                                                      : QStringLiteral("bad request");
        answerText(response, response.status, text, text);
        return httplib::Server::HandlerResponse::Handled;
    };
    m_server->set_error_handler(onError);

    m_server->set_logger([](const httplib::Request &request, const httplib::Response &response) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now()
                                                                              - t_trace.start);
        qCInfo(lcCompiler).noquote() << QStringLiteral("%1 %2 %3 %4 (%5 ms)")
                                                .arg(QString::fromStdString(request.method),
                                                     QString::fromStdString(request.path))
                                                .arg(response.status)
                                                .arg(t_trace.verdict)
                                                .arg(ms.count());
    });
    // The same bound readBody() counts against. httplib applies it to a declared Content-Length,
    // readBody() to the bytes that really arrive.
    m_server->set_payload_max_length(maxBodyBytes());
}

// Defined here, where CoreWarmUp and BoundedHttpServer are complete types; the header only
// declares them, and unique_ptr cannot delete an incomplete type.
CompileServer::~CompileServer() = default;

// A second call does nothing. It has to come before listen(), because the handlers read m_warmUp
// without a lock. With four slots the warm-up is given three.
void CompileServer::startWarmUp()
{
    if (m_warmUp)
        return;
    QStringList boards;
    for (auto it = m_settings.boards.cbegin(); it != m_settings.boards.cend(); ++it) {
        // A board that cannot be compiled for here, or that keeps no build cache, would gain
        // nothing from a compile in advance.
        if (it->unavailable.isEmpty() && it->usesBuildCache())
            boards.append(it.key());
    }
    // One slot stays free for the pages' compiles while the cores warm up.
    m_warmUp = std::make_unique<CoreWarmUp>(
            m_compiler, BuiltInBoards::slowestFirst(boards), m_settings.maxConcurrent - 1);
    m_warmUp->start();
}

bool CompileServer::warmedUp() const
{
    return !m_warmUp || m_warmUp->done();
}

// A port of 0 lets the system choose and returns its choice; otherwise the configured port is
// returned if binding to it worked, and -1 if not.
int CompileServer::bind()
{
    const std::string host = m_settings.listenAddress.toStdString();
    const int port = m_settings.port == 0 ? m_server->bind_to_any_port(host)
                     : m_server->bind_to_port(host, m_settings.port) ? int(m_settings.port)
                                                                     : -1;
    m_server->widenBacklog();
    return port;
}

bool CompileServer::listen()
{
    // Set before m_stopRequested is read, while stop() sets m_stopRequested before it reads
    // m_listening. Whichever way the two threads interleave, at least one sees the other's flag,
    // so a stop is not lost.
    m_listening = true;
    // A stop that came first skips serving and counts as success, so true also covers a server
    // that never accepted a connection.
    const bool served = m_stopRequested || m_server->listen_after_bind();
    // Also ends the wait in stop() when the accept loop failed to start.
    m_listening = false;
    return served;
}

void CompileServer::stop()
{
    m_stopRequested = true;
    // Comes before the server's own stop, because httplib's listen call returns only after its
    // pool threads are done, and a handler waiting for a compile would hold it up.
    m_compiler.refuseWaiting();
    // httplib ignores a stop that comes before its accept loop runs.
    while (m_listening && !m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_server->stop();
}

void CompileServer::serveConnection(int socket)
{
    m_server->serveSocket(socket);
}

bool CompileServer::isRunning() const
{
    return m_server->is_running();
}

// For a sketch bound of 1 MiB this gives 3 * 1048576 + 65536 = 3211264 bytes.
size_t CompileServer::maxBodyBytes() const
{
    // Every byte of the sketch may be percent-encoded (three bytes); the
    // other fields are short.
    return size_t(m_settings.maxSketchBytes) * 3 + 64 * 1024;
}

void CompileServer::handleCompile(const httplib::Request &request,
                                  httplib::Response &response,
                                  const httplib::ContentReader &reader)
{
    // The body is read before anything is answered: a connection closed on
    // unread data is reset, and the client could lose the answer.
    std::string body;
    const BodyState state = readBody(request, response, reader, &body);
    // The access policy is asked first, so a refused client gets its 403 whatever state its body
    // is in. The deadline matters only for a broken body; one that arrived whole is served.
    if (refused(request, response) || (state == BodyState::Broken && late(response)))
        return;
    if (state == BodyState::Broken) {
        answerText(response,
                   400,
                   QStringLiteral("could not read the request body"),
                   QStringLiteral("broken body"));
        return;
    }
    // A prefix match lets a parameter such as "; charset=UTF-8" follow the type. A missing header
    // reads as an empty string and is answered as not a form.
    if (!startsWith(request.get_header_value("Content-Type"), kFormType)) {
        answerText(response,
                   200,
                   QStringLiteral("expected a form of type %1").arg(QLatin1String(kFormType)),
                   QStringLiteral("not a form"));
        return;
    }
    if (state == BodyState::TooLarge) {
        // A chunked request has no Content-Length; the message then says "more than" the body
        // bound instead of an exact size.
        const QString length = QString::fromStdString(request.get_header_value("Content-Length"));
        answerText(response,
                   200,
                   QStringLiteral("sketch too large: request of %1 bytes, limit %2 bytes of sketch")
                           .arg(length.isEmpty()
                                        ? QStringLiteral("more than %1").arg(maxBodyBytes())
                                        : length)
                           .arg(m_settings.maxSketchBytes),
                   QStringLiteral("sketch too large"));
        return;
    }
    answerCompile(body, response);
}

// Expects `body` to be empty on entry. After TooLarge or Broken it may hold the first part of the
// request and must not be parsed.
CompileServer::BodyState CompileServer::readBody(const httplib::Request &request,
                                                 httplib::Response &response,
                                                 const httplib::ContentReader &reader,
                                                 std::string *body)
{
    bool overflow = false;
    const httplib::ContentReceiver keep = [&](const char *data, size_t length) {
        // Tested before appending, so the body never grows past the bound. Returning false makes
        // httplib stop reading, and its reader then reports failure.
        if (body->size() + length > maxBodyBytes()) {
            overflow = true;
            return false;
        }
        body->append(data, length);
        return true;
    };
    bool read = false;
    if (request.is_multipart_form_data()) {
        // Not what the agent sends; read it only to drain the connection.
        read = reader([](const httplib::MultipartFormData &) { return true; }, keep);
        // What was drained is dropped; the caller then answers by the content type that this is
        // not a form.
        body->clear();
    } else {
        read = reader(keep);
    }
    // httplib skips a body whose Content-Length is over the bound with 413.
    if (response.status == 413)
        overflow = true;
    // Clears an error status httplib may have set while reading; -1 is its value for "not set
    // yet", and the handler's own answer fills it in.
    response.status = -1;
    // Asked before `read`, since an overflow makes the read fail too and would otherwise be taken
    // for a broken body.
    if (overflow)
        return BodyState::TooLarge;
    return read ? BodyState::Complete : BodyState::Broken;
}

// Parses the form, compiles and answers. Form mistakes and failed compiles are answered 200 with a
// text, a full queue 503, and a finished compile with the image.
void CompileServer::answerCompile(const std::string &body, httplib::Response &response)
{
    httplib::Params params;
    httplib::detail::parse_query_text(body, params);
    // The look-ups below use the iterators of find() unchecked, which holds only because this loop
    // returns when a field is missing. For userid its presence is all that is asked; the value is
    // not used.
    for (const char *field : {"boardname", "userid", "inocontent"}) {
        if (params.find(field) == params.end()) {
            answerText(response,
                       200,
                       QStringLiteral("missing field %1").arg(QLatin1String(field)),
                       QStringLiteral("missing field"));
            return;
        }
    }
    // Optional, unlike the three fields above: without it an empty variant is passed on.
    const auto variant = params.find(BuiltInBoards::variantField().toStdString());
    const QString board = BuiltInBoards::recipeName(
            QString::fromStdString(params.find("boardname")->second),
            variant == params.end() ? QString() : QString::fromStdString(variant->second),
            m_settings.boards);
    // Kept as bytes, so a sketch that is not valid UTF-8 reaches the compiler unchanged.
    const QByteArray sketch = QByteArray::fromStdString(params.find("inocontent")->second);
    // A multimap keeps equal keys in the order they came.
    QList<QByteArray> tabFields;
    const auto tabs = params.equal_range(SketchFiles::formField().toStdString());
    for (auto it = tabs.first; it != tabs.second; ++it)
        tabFields.append(QByteArray::fromStdString(it->second));
    // Blocks this pool thread until the compile ends or is turned away. The client name was put
    // into the trace by refused(), which must have run before.
    const SketchCompiler::Result result = m_compiler.compile(
            board, sketch, nullptr, t_trace.client, SketchFiles::fromFormFields(tabFields));
    // Counted before the branches below, so busy, failed and finished compiles all enter the
    // metrics; a form with a missing field does not.
    m_metrics.recordCompile(board, outcomeOf(result), result.seconds, cacheOf(result));
    if (result.status == 503) {
        answerText(response, 503, QString::fromUtf8(result.body), result.verdict);
        // At least one second, as a Retry-After of 0 would invite the client back at once.
        response.set_header("Retry-After", std::to_string(qMax(1, result.retryAfterSeconds)));
        return;
    }
    if (!result.ok) {
        // Bytes as the compiler wrote them: they quote the sketch, valid UTF-8 or not.
        answerBytes(response, result.body, result.verdict);
        return;
    }
    response.status = 200;
    response.set_header(
            "Content-Disposition",
            QStringLiteral("attachment; filename=%1").arg(result.fileName).toStdString());
    // The conversion goes by length, so zero bytes inside the image survive.
    response.set_content(result.body.toStdString(), "application/octet-stream");
    t_trace.verdict = result.verdict;
}

// Like tooLargeHead() and refused(), returns true exactly when it has written the answer, so the
// caller must then return without writing another.
bool CompileServer::late(httplib::Response &response) const
{
    if (!BoundedHttpServer::requestTimedOut())
        return false;
    answerText(response,
               408,
               QStringLiteral("request timed out: it must arrive whole within %1 ms")
                       .arg(m_settings.requestTimeoutMs),
               QStringLiteral("request timeout"));
    return true;
}

bool CompileServer::tooLargeHead(httplib::Response &response) const
{
    if (!BoundedHttpServer::headTooLarge())
        return false;
    // A default-constructed set of bounds, read only to put its numbers into the message.
    const RequestStream::HeadLimits head;
    answerText(response,
               431,
               QStringLiteral("request headers too large: at most %1 header fields and %2 KiB")
                       .arg(head.maxLines - 2)
                       .arg(head.maxBytes / 1024),
               QStringLiteral("headers too large"));
    return true;
}

// Gathers what the policy judges by, notes the client in the trace, and on a refusal counts it and
// answers 403.
bool CompileServer::refused(const httplib::Request &request, httplib::Response &response)
{
    AccessPolicy::Request asked;
    // httplib names the peer only once it has read the headers.
    asked.peer = QString::fromStdString(
            request.remote_addr.empty() ? BoundedHttpServer::peerAddress() : request.remote_addr);
    // Goes by way of std::string, which carries its length: Qt 5's conversions from QByteArray to
    // QString stop at the first NUL.
    for (const QByteArray &host : headerValues(request, "Host"))
        asked.hosts.append(QString::fromStdString(host.toStdString()));
    // Presence alone counts, so an Origin header with an empty value is reported too.
    asked.hasOrigin = request.has_header("Origin") || BoundedHttpServer::headerSent("Origin");
    asked.tokens = headerValues(request, SharedToken::kHeader);
    asked.forwarded = headerValues(request, "X-Forwarded-For");
    // These two paths are excused from the token only; the other access rules still apply to them.
    // The match is exact, so "/healthz/" needs a token.
    asked.needsToken = request.path != "/healthz" && request.path != "/metrics";
    const AccessPolicy::Decision decision = m_policy.judge(asked);
    // Set before the decision is looked at: an admitted compile needs the name as well as the log
    // line of a refused one.
    t_trace.client = decision.client;
    if (decision.admitted)
        return false;
    m_metrics.recordRefusal(decision.reason);
    answerText(response,
               403,
               decision.refusal,
               QStringLiteral("refused %1 (%2): %3")
                       .arg(decision.client.isEmpty() ? asked.peer : decision.client,
                            decision.reason,
                            decision.refusal));
    return true;
}

// Lists the boards that are not warm, in the warm-up's order. A failed board is in the list too,
// and adds "board: reason" to `failures` when the caller passes one, so the failures stand for a
// subset of the result.
QStringList CompileServer::coldBoards(QStringList *failures) const
{
    // Without a warm-up nothing makes a board warm before a pupil's compile:
    // the operator chose to take the cold compile then.
    QStringList cold;
    if (!m_warmUp)
        return cold;
    for (const QString &board : m_warmUp->boards()) {
        const CoreWarmUp::State state = m_warmUp->state(board);
        if (state == CoreWarmUp::State::Warm)
            continue;
        cold.append(board);
        if (failures && state == CoreWarmUp::State::Failed)
            failures->append(board + QStringLiteral(": ") + m_warmUp->failure(board));
    }
    return cold;
}

// A failed warm-up keeps the answer at 503 just as one under way does; the text tells them apart.
// With uno still compiling and microbit failed, it says "warming up: uno" and then a line for
// microbit.
void CompileServer::answerHealth(const httplib::Request &request, httplib::Response &response)
{
    if (refused(request, response))
        return;
    QStringList failures;
    const QStringList cold = coldBoards(&failures);
    if (cold.isEmpty()) {
        answerText(response, 200, QStringLiteral("ready\n"), QStringLiteral("ready"));
        return;
    }
    QString text;
    // More cold boards than failures means that at least one is still being warmed.
    if (cold.size() > failures.size()) {
        // The failed boards are taken out by the name before the first colon of their entry, which
        // relies on board names without a colon.
        QStringList warming = cold;
        for (const QString &failure : failures)
            warming.removeAll(failure.section(QLatin1Char(':'), 0, 0));
        text = QStringLiteral("warming up: %1\n").arg(warming.join(QStringLiteral(", ")));
    }
    for (const QString &failure : failures)
        text += QStringLiteral("warm-up failed for %1\n").arg(failure);
    answerText(response, 503, text, QStringLiteral("warming up"));
    response.set_header("Retry-After", "5");
}

void CompileServer::answerMetrics(const httplib::Request &request, httplib::Response &response)
{
    if (refused(request, response))
        return;
    // The slot and queue numbers are read one after another, not as one snapshot, so under load
    // they may differ slightly. The last argument is also true when no warm-up was started.
    const QByteArray text = m_metrics.render(m_compiler.slotCount(),
                                             m_compiler.slotsInUse(),
                                             m_compiler.waiting(),
                                             coldBoards().isEmpty());
    response.status = 200;
    // Not sent through answerText(), because the Prometheus text format has a content type of its
    // own.
    response.set_content(text.toStdString(), "text/plain; version=0.0.4; charset=utf-8");
    t_trace.verdict = QStringLiteral("metrics");
}
