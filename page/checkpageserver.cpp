/*
 * Answers the check page's HTTP requests on loopback, from files held in memory and a few JSON
 * endpoints. The constructor loads the files and registers the routes, the setters add optional
 * sources, and start() binds the port and runs the accept loop on its own thread, with
 * CheckPagePool's workers running the handlers. A request passes the Host and Origin check first,
 * then the API routes, then the file lookup. Forgetting a page crosses threads: the worker queues
 * the change and sleeps on the Handoff, which the destructor signals too.
 */
#include "checkpageserver.h"

#include "boundedhttpserver.h"
#include "checkpagepool.h"

#include "allowedorigins.h"
#include "doctorsource.h"
#include "jsontext.h"
#include "pagelog.h"
#include "requestguard.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// Resources of a static library are linked in only when named.
static void initCheckPageResources()
{
    // The macro declares an outside function, so it must not be used inside a namespace; hence
    // this wrapper stands before the unnamed one.
    Q_INIT_RESOURCE(checkpage);
}

namespace {

// Both the bind and url() use this literal: the name localhost may resolve to ::1, where nothing
// of this server listens.
const char kHost[] = "127.0.0.1";

// Goes by the suffix, case included. As answers carry nosniff, a browser takes the type at its
// word: a script or style sheet that fell through to the last line would not be run or applied.
QByteArray contentType(const QString &name)
{
    if (name.endsWith(QLatin1String(".html")))
        return "text/html; charset=utf-8";
    if (name.endsWith(QLatin1String(".js")))
        return "text/javascript; charset=utf-8";
    if (name.endsWith(QLatin1String(".css")))
        return "text/css; charset=utf-8";
    if (name.endsWith(QLatin1String(".json")))
        return "application/json";
    return "application/octet-stream";
}

// The handlers here all answer through this function, directly or by answerJson(), so the headers
// below need no repeating. A handler that filled the response itself would send its answer without
// them.
void answer(httplib::Response &response, int status, const QByteArray &type, const QByteArray &body)
{
    response.status = status;
    // The page may talk only to the agent on this computer, and nobody may
    // frame it to trick a user into clicking its buttons.
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; connect-src 'self' ws://127.0.0.1:* "
                        "ws://localhost:*; frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    // The lists and port states change while the page is open, so a browser must ask again rather
    // than show a stored answer.
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.constData(), size_t(body.size()), type.constData());
}

// The check page's own origin is http:// and the Host it was asked by.
bool fromOwnPage(const httplib::Request &request)
{
    return request.has_header("Origin")
           && QString::fromStdString(request.get_header_value("Origin"))
                      == QLatin1String("http://")
                                 + QString::fromStdString(request.get_header_value("Host"));
}

void answerJson(httplib::Response &response, int status, const QJsonObject &body)
{
    answer(response,
           status,
           "application/json",
           QJsonDocument(body).toJson(QJsonDocument::Compact));
}

void answerError(httplib::Response &response, int status, const QString &error)
{
    answerJson(response, status, {{QStringLiteral("error"), error}});
}

} // namespace

// Shared by the server, the waiting workers and the queued calls, so it lives until the last of
// them lets go. Its mutex guards `ending`, which never goes back to false, and also the Outcome of
// each forget request.
struct CheckPageServer::Handoff
{
    std::mutex mutex;
    std::condition_variable changed;
    bool ending = false;
};

CheckPageServer::CheckPageServer(const QByteArray &agentJson, AllowedOrigins *allowed)
    : CheckPageServer(agentJson, allowed, kDefaultLimits)
{}

// The initialisers read the parameter `limits`, not m_limits: that member is declared last and is
// not yet set while m_server is being built.
CheckPageServer::CheckPageServer(const QByteArray &agentJson,
                                 AllowedOrigins *allowed,
                                 const Limits &limits)
    : m_server(std::make_unique<BoundedHttpServer>(
            BoundedHttpServer::Limits{limits.requestTimeout, std::size_t(limits.threads), {}, 0}))
    , m_allowed(allowed)
    , m_handoff(std::make_shared<Handoff>())
    , m_limits(limits)
{
    initCheckPageResources();
    const QDir folder(QStringLiteral(":/checkpage"));
    for (const QString &name : folder.entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            m_files.insert(QLatin1Char('/') + name, {contentType(name), file.readAll()});
    }
    // The root path gets a copy of the index entry, so the file handler needs no special case for
    // it.
    m_files.insert(QStringLiteral("/"), m_files.value(QStringLiteral("/index.html")));
    // Inserted after the resource files, so it would replace one of the same name.
    m_files.insert(QStringLiteral("/agent.json"),
                   {contentType(QStringLiteral(".json")), agentJson});
    // The handlers capture `this` and read m_doctor and the compile server when a request comes,
    // so those may be set after construction. Whether the /api/pages routes exist, however, is
    // settled here by m_allowed.
    route();
}

CheckPageServer::~CheckPageServer()
{
    {
        const std::lock_guard<std::mutex> lock(m_handoff->mutex);
        // Set under the mutex: otherwise a worker that has just found it false, but does not sleep
        // yet, would miss the notification and sleep on. It must also come before the join below,
        // which waits for the workers.
        m_handoff->ending = true;
    }
    m_handoff->changed.notify_all();
    // Not joinable means start() was never called or failed, so there is no loop to stop.
    if (!m_thread.joinable())
        return;
    // httplib ignores a stop that comes before its accept loop runs.
    while (m_listening && !m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_server->stop();
    m_thread.join();
}

void CheckPageServer::serveConnection(int socket)
{
    m_server->serveSocket(socket);
}

void CheckPageServer::route()
{
    m_server->set_pre_routing_handler(
            [](const httplib::Request &request, httplib::Response &response) {
                QStringList hosts;
                // Collects every Host field, not just the first, because refusal() turns down a
                // request that has none or more than one.
                const auto range = request.headers.equal_range("Host");
                for (auto it = range.first; it != range.second; ++it)
                    hosts.append(QString::fromStdString(it->second));
                // Chromium sends an Origin with the page's own module scripts; only
                // another site's Origin marks a cross-origin read.
                // httplib drops a field without a value; an empty Origin is a
                // page's all the same.
                const bool sentOrigin
                        = request.has_header("Origin") || BoundedHttpServer::headerSent("Origin");
                // With no Host or several, this stays false and refusal() answers "forbidden host"
                // anyway. An empty Origin counts as foreign: sentOrigin is true, while
                // fromOwnPage() finds no such header.
                const bool foreign = sentOrigin && hosts.size() == 1 && !fromOwnPage(request);
                const QString refusal = RequestGuard::refusal(hosts, foreign);
                if (refusal.isEmpty())
                    return httplib::Server::HandlerResponse::Unhandled;
                qCWarning(lcPage).noquote()
                        << "check page: refused" << QString::fromStdString(request.path)
                        << "for host" << hosts.join(QStringLiteral(", ")) << "-" << refusal;
                answer(response, 403, "text/plain; charset=utf-8", refusal.toUtf8());
                // The request's body, if any, is never read, so the connection could
                // not carry another request; none does (see Limits).
                return httplib::Server::HandlerResponse::Handled;
            });
    if (m_allowed)
        routePages();
    routeDoctor();
    routeCompileBoards();
    // Must be registered last: httplib tries the handlers in the order they were added, and this
    // pattern matches any path. The path is only a key into m_files, never a file system path, so
    // an unknown one is simply a miss. Without m_allowed, GET /api/pages ends here as well, with a
    // 404.
    m_server->Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
        const auto file = m_files.constFind(QString::fromStdString(request.path));
        if (file == m_files.constEnd()) {
            answer(response, 404, "text/plain; charset=utf-8", "not found");
            return;
        }
        answer(response, 200, file->type, file->body);
    });
}

void CheckPageServer::routePages()
{
    m_server->Get("/api/pages", [this](const httplib::Request &, httplib::Response &response) {
        answer(response, 200, "application/json", pagesJson());
    });
    m_server->Post("/api/pages/forget",
                   [this](const httplib::Request &request, httplib::Response &response) {
                       forget(request, response);
                   });
}

void CheckPageServer::setDoctor(const DoctorSource *doctor)
{
    // A plain pointer without a lock: the workers may read it only because it is set before
    // start() creates their threads.
    m_doctor = doctor;
}

void CheckPageServer::routeDoctor()
{
    // Routed always, so that the page learns there is no doctor rather
    // than getting the 404 of a missing file.
    const auto without = [](httplib::Response &response) {
        answerError(response, 404, QStringLiteral("this agent has no doctor view"));
    };
    m_server->Get("/api/doctor",
                  [this, without](const httplib::Request &, httplib::Response &response) {
                      if (!m_doctor)
                          return without(response);
                      // Runs on a worker thread, and with several workers two such calls can
                      // overlap, so the doctor's methods must bear being called that way.
                      answerJson(response, 200, m_doctor->ports());
                  });
    m_server->Get("/api/flow",
                  [this, without](const httplib::Request &, httplib::Response &response) {
                      if (!m_doctor)
                          return without(response);
                      answerJson(response, 200, m_doctor->flow());
                  });
    m_server->Post("/api/doctor/check",
                   [this, without](const httplib::Request &request, httplib::Response &response) {
                       if (!m_doctor)
                           return without(response);
                       // Opening a port restarts an Uno's sketch: a page elsewhere
                       // that posts here blindly must not do that.
                       if (!fromOwnPage(request)) {
                           qCWarning(lcPage).noquote()
                                   << "check page: refused a dry check for origin"
                                   << QString::fromStdString(request.get_header_value("Origin"));
                           answerError(response,
                                       403,
                                       QStringLiteral("only the check page itself may run the dry "
                                                      "check"));
                           return;
                       }
                       qCInfo(lcPage, "check page: dry check");
                       answerJson(response, 200, m_doctor->check());
                   });
}

void CheckPageServer::setCompileServer(const QString &host, quint16 port)
{
    m_compileHost = host;
    m_compilePort = port;
}

void CheckPageServer::routeCompileBoards()
{
    m_server->Get(
            "/api/compile-boards", [this](const httplib::Request &, httplib::Response &response) {
                // Port 0, the member's initial value, means that setCompileServer() was not
                // called.
                if (m_compilePort == 0) {
                    answerError(response, 404, QStringLiteral("no compile server is set"));
                    return;
                }
                const QString where = QStringLiteral("%1:%2").arg(m_compileHost).arg(m_compilePort);
                httplib::Client client(m_compileHost.toStdString(), m_compilePort);
                // The worker is held while it asks, so both waits are kept to two seconds; with
                // the default two workers, a silent compile server would otherwise tie up half of
                // them.
                client.set_connection_timeout(2, 0);
                client.set_read_timeout(2, 0);
                const auto reply = client.Get("/boards");
                const QJsonDocument boards = QJsonDocument::fromJson(
                        reply ? QByteArray::fromStdString(reply->body) : QByteArray());
                // A missing reply leaves `boards` null, and so does a body that is not JSON. A
                // reply with status 200 whose body is no JSON object therefore gets a 502 too.
                if (!reply || reply->status != 200 || !boards.isObject()) {
                    answerError(
                            response,
                            502,
                            reply ? QStringLiteral("the compile server at %1 answered"
                                                   " GET /boards with %2")
                                            .arg(where)
                                            .arg(reply->status)
                                  : QStringLiteral("no compile server answers at %1").arg(where));
                    return;
                }
                answerJson(response, 200, boards.object());
            });
}

// Needs m_allowed; its callers are reached only through the routes that are added when it is set.
QByteArray CheckPageServer::pagesJson() const
{
    // The list is safe to read from any thread.
    QJsonArray pages;
    for (const AllowedOrigins::Entry &entry : m_allowed->entries())
        pages.append(
                QJsonObject{{QStringLiteral("origin"), entry.origin},
                            {QStringLiteral("source"), AllowedOrigins::sourceName(entry.source)}});
    return QJsonDocument(QJsonObject{{QStringLiteral("pages"), pages}})
            .toJson(QJsonDocument::Compact);
}

// Blocks its worker until the change is made or the server ends. It must not run on the thread
// `allowed` lives on, since the queued call could not run there while this one waits.
void CheckPageServer::forget(const httplib::Request &request, httplib::Response &response)
{
    // A page elsewhere can post to loopback even where it cannot read the
    // answer; browsers send the Origin of every POST, so anything but the
    // check page's own is refused.
    if (!fromOwnPage(request)) {
        qCWarning(lcPage).noquote() << "check page: refused to forget a page for origin"
                                    << QString::fromStdString(request.get_header_value("Origin"));
        answerError(response, 403, QStringLiteral("only the check page itself may forget a page"));
        return;
    }
    const std::optional<QJsonDocument> body
            = JsonText::parse(QByteArray::fromStdString(request.body));
    // Unparsable JSON, a body that is no object, and a missing or non-string "origin" all come out
    // as an empty text, so the single check below covers them.
    const QString origin
            = body ? body->object().value(QStringLiteral("origin")).toString() : QString();
    if (origin.isEmpty()) {
        answerError(response, 400, QStringLiteral("the body must be {\"origin\": \"...\"}"));
        return;
    }

    // The list is changed on its own thread; this one waits for the outcome
    // or for the server's end, whichever comes first.
    struct Outcome
    {
        bool done = false;
        bool forgotten = false;
        QString error;
    };
    // The queued call holds these by shared pointer and does not capture `this` or the locals by
    // reference: it may run after this request has been answered with 503 and its stack frame is
    // gone.
    const auto outcome = std::make_shared<Outcome>();
    const std::shared_ptr<Handoff> handoff = m_handoff;
    AllowedOrigins *allowed = m_allowed;
    QMetaObject::invokeMethod(
            allowed,
            [allowed, origin, outcome, handoff] {
                QString error;
                // The change itself is made outside the mutex, which is then held only to copy the
                // result.
                const bool forgotten = allowed->forget(origin, &error);
                {
                    const std::lock_guard<std::mutex> lock(handoff->mutex);
                    outcome->done = true;
                    outcome->forgotten = forgotten;
                    outcome->error = error;
                }
                handoff->changed.notify_all();
            },
            Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(handoff->mutex);
    // All forget requests share one condition variable, so a wake-up may be meant for another;
    // each checks its own outcome. That is also why the sender uses notify_all().
    handoff->changed.wait(lock, [&] { return outcome->done || handoff->ending; });
    // `done` is tested rather than `ending`, so a change that was made is still reported when the
    // server ends at the same moment.
    if (!outcome->done) {
        answerError(response, 503, QStringLiteral("the agent is ending"));
        return;
    }
    if (!outcome->forgotten) {
        answerError(response, 400, outcome->error);
        return;
    }
    lock.unlock();
    qCInfo(lcPage).noquote() << "check page: forgot" << origin;
    answer(response, 200, "application/json", pagesJson());
}

bool CheckPageServer::start(quint16 port, QString *error)
{
    // bind_to_any_port() returns the port it got, bind_to_port() only whether it worked; both
    // become a port number here, or -1 on failure. Binding on the caller's thread lets start()
    // report a taken port itself.
    const int bound = port == 0                             ? m_server->bind_to_any_port(kHost)
                      : m_server->bind_to_port(kHost, port) ? int(port)
                                                            : -1;
    if (bound <= 0) {
        *error = QStringLiteral("check page cannot listen on %1:%2 (the port is taken?)")
                         .arg(QLatin1String(kHost))
                         .arg(port);
        return false;
    }
    // A burst of a page's requests waits in the kernel, not for the
    // client's SYN retry.
    m_server->widenBacklog();
    const Limits limits = m_limits;
    // httplib calls this when its accept loop starts and deletes the pool when the loop ends, so
    // the pool has no other owner.
    m_server->new_task_queue = [limits] {
        return new CheckPagePool(std::size_t(limits.threads), std::size_t(limits.maxWaiting));
    };
    m_server->set_read_timeout(limits.readTimeout);
    m_server->set_write_timeout(limits.readTimeout);
    // httplib takes a plain number of seconds here, which fits as idleTimeout is in seconds; a
    // finer unit would need a conversion first.
    m_server->set_keep_alive_timeout(limits.idleTimeout.count());
    m_server->set_keep_alive_max_count(1);
    m_server->set_payload_max_length(limits.maxBody);
    m_port = quint16(bound);
    // Set before the thread exists, so that a destructor running right after start() waits for the
    // accept loop to come up. The thread clears it when the loop returns, which also ends that
    // wait if listening fails at once.
    m_listening = true;
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        m_listening = false;
    });
    return true;
}

QString CheckPageServer::url() const
{
    // Meaningful only after start(), as m_port is 0 until then; if a free port was asked for, this
    // names the one obtained.
    return QStringLiteral("http://%1:%2/").arg(QLatin1String(kHost)).arg(m_port);
}
