/*
 * Runs one QWebSocketServer per configured address, all on the same port, and presents them to the
 * caller as a single listener. The constructor opens the servers and wires their signals.
 * Handshakes then pass through checkOrigin(), and accepted sockets are collected with
 * nextPendingConnection() after newConnection fires. An address that cannot be opened is logged
 * and dropped, so isListening() tells whether any server is up.
 */
#include "websocketlistener.h"

#include "commonlog.h"

#include <QDebug>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>

WebSocketListener::WebSocketListener(const QString &serverName,
                                     const Options &options,
                                     QObject *parent)
    : QObject(parent)
    , m_originPolicy(options.originPolicy)
    , m_maxMessageSize(options.maxMessageSize)
    , m_serverName(serverName)
{
    // With port 0 the system picks a free one for the first server that opens, say 40123, and the
    // remaining addresses then ask for 40123 too. That is why serverPort() can answer from the
    // first server alone.
    quint16 port = options.port;
    for (const QHostAddress &address : options.addresses) {
        auto server = new QWebSocketServer(serverName, QWebSocketServer::NonSecureMode, this);
        if (!server->listen(address, port)) {
            qCWarning(lcCommon).noquote()
                    << "cannot listen on"
                    << address.toString() + QLatin1Char(':') + QString::number(port)
                    << server->errorString();
            // Holds the latest failure only, and stays set even when another address opens.
            m_errorString = server->errorString();
            delete server;
            continue;
        }
        port = server->serverPort();
        connect(server,
                &QWebSocketServer::originAuthenticationRequired,
                this,
                &WebSocketListener::checkOrigin);
        connect(server, &QWebSocketServer::newConnection, this, &WebSocketListener::newConnection);
        // Each server reports its own closing; the listener's closed() waits until no server
        // listens, so with two servers the first one's signal is swallowed.
        connect(server, &QWebSocketServer::closed, this, [this] {
            if (!isListening())
                Q_EMIT closed();
        });
        m_servers.append(server);
    }
}

WebSocketListener::~WebSocketListener()
{
    close();
}

bool WebSocketListener::isListening() const
{
    for (const QWebSocketServer *server : m_servers) {
        if (server->isListening())
            return true;
    }
    return false;
}

quint16 WebSocketListener::serverPort() const
{
    return m_servers.isEmpty() ? 0 : m_servers.first()->serverPort();
}

QList<QHostAddress> WebSocketListener::listeningAddresses() const
{
    QList<QHostAddress> result;
    for (const QWebSocketServer *server : m_servers) {
        if (server->isListening())
            result.append(server->serverAddress());
    }
    return result;
}

// Servers are asked in the order they were opened. Both size limits are set before the socket is
// handed out, so the caller never holds an unbounded one. Null means nothing is waiting.
QWebSocket *WebSocketListener::nextPendingConnection()
{
    for (QWebSocketServer *server : qAsConst(m_servers)) {
        if (server->hasPendingConnections()) {
            QWebSocket *socket = server->nextPendingConnection();
            socket->setMaxAllowedIncomingMessageSize(quint64(m_maxMessageSize));
            // Without this, one frame may announce up to 2 GiB and is buffered
            // whole before the message bound is ever checked.
            socket->setMaxAllowedIncomingFrameSize(quint64(m_maxMessageSize));
            return socket;
        }
    }
    return nullptr;
}

void WebSocketListener::close()
{
    for (QWebSocketServer *server : qAsConst(m_servers))
        server->close();
}

void WebSocketListener::checkOrigin(QWebSocketCorsAuthenticator *authenticator)
{
    const bool allowed = m_originPolicy.isAllowed(authenticator->origin());
    authenticator->setAllowed(allowed);
    if (!allowed) {
        const QString origin = authenticator->origin();
        qCWarning(lcCommon).noquote() << m_serverName + QLatin1String(": refused handshake from origin")
                             << (origin.isEmpty() ? QStringLiteral("\"\" (blank)") : origin);
    }
}
