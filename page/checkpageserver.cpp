#include "checkpageserver.h"

#include "requestguard.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStringList>

#include <httplib.h>

#include <chrono>

Q_LOGGING_CATEGORY(lcPage, "boardlink.page")

// Resources of a static library are linked in only when named.
static void initCheckPageResources()
{
    Q_INIT_RESOURCE(checkpage);
}

namespace {

const char kHost[] = "127.0.0.1";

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

void answer(httplib::Response &response, int status, const QByteArray &type, const QByteArray &body)
{
    response.status = status;
    // The page may talk only to the agent on this computer, and nobody may
    // frame it to trick a user into clicking its buttons.
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; connect-src 'self' ws://127.0.0.1:* "
                        "ws://localhost:*; frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.constData(), size_t(body.size()), type.constData());
}

} // namespace

CheckPageServer::CheckPageServer(const QByteArray &agentJson)
    : m_server(std::make_unique<httplib::Server>())
{
    initCheckPageResources();
    const QDir folder(QStringLiteral(":/checkpage"));
    for (const QString &name : folder.entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            m_files.insert(QLatin1Char('/') + name, {contentType(name), file.readAll()});
    }
    m_files.insert(QStringLiteral("/"), m_files.value(QStringLiteral("/index.html")));
    m_files.insert(QStringLiteral("/agent.json"),
                   {contentType(QStringLiteral(".json")), agentJson});
    route();
}

CheckPageServer::~CheckPageServer()
{
    if (!m_thread.joinable())
        return;
    // httplib ignores a stop that comes before its accept loop runs.
    while (m_listening && !m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_server->stop();
    m_thread.join();
}

void CheckPageServer::route()
{
    m_server->set_pre_routing_handler(
            [](const httplib::Request &request, httplib::Response &response) {
                QStringList hosts;
                const auto range = request.headers.equal_range("Host");
                for (auto it = range.first; it != range.second; ++it)
                    hosts.append(QString::fromStdString(it->second));
                // Chromium sends an Origin with the page's own module scripts; only
                // another site's Origin marks a cross-origin read.
                const bool foreign = request.has_header("Origin") && hosts.size() == 1
                                     && QString::fromStdString(request.get_header_value("Origin"))
                                                != QLatin1String("http://") + hosts.first();
                const QString refusal = RequestGuard::refusal(hosts, foreign);
                if (refusal.isEmpty())
                    return httplib::Server::HandlerResponse::Unhandled;
                qCWarning(lcPage).noquote()
                        << "check page: refused" << QString::fromStdString(request.path)
                        << "for host" << hosts.join(QStringLiteral(", ")) << "-" << refusal;
                answer(response, 403, "text/plain; charset=utf-8", refusal.toUtf8());
                return httplib::Server::HandlerResponse::Handled;
            });
    m_server->Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
        const auto file = m_files.constFind(QString::fromStdString(request.path));
        if (file == m_files.constEnd()) {
            answer(response, 404, "text/plain; charset=utf-8", "not found");
            return;
        }
        answer(response, 200, file->type, file->body);
    });
}

bool CheckPageServer::start(quint16 port, QString *error)
{
    if (!m_server->bind_to_port(kHost, port)) {
        *error = QStringLiteral("check page cannot listen on %1:%2 (the port is taken?)")
                         .arg(QLatin1String(kHost))
                         .arg(port);
        return false;
    }
    m_port = port;
    m_listening = true;
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        m_listening = false;
    });
    return true;
}

QString CheckPageServer::url() const
{
    return QStringLiteral("http://%1:%2/").arg(QLatin1String(kHost)).arg(m_port);
}
