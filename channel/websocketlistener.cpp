#include "websocketlistener.h"

#include "commonlog.h"
#include "holdablesocketserver.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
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
    quint16 port = options.port;
    for (const QHostAddress &address : options.addresses) {
        // The listening socket is our own, so every accepted socket can be
        // given low delay before the WebSocket server takes it over, and its
        // incoming messages can be held back (HoldableSocket).
        auto tcp = new HoldableSocketServer(this);
        if (!tcp->listen(address, port)) {
            qCWarning(lcCommon).noquote()
                    << "cannot listen on"
                    << address.toString() + QLatin1Char(':') + QString::number(port)
                    << tcp->errorString();
            m_errorString = tcp->errorString();
            delete tcp;
            continue;
        }
        port = tcp->serverPort();
        auto server = new QWebSocketServer(serverName, QWebSocketServer::NonSecureMode, this);
        connect(server,
                &QWebSocketServer::originAuthenticationRequired,
                this,
                &WebSocketListener::checkOrigin);
        connect(server, &QWebSocketServer::newConnection, this, &WebSocketListener::newConnection);
        connect(tcp, &QTcpServer::newConnection, server, [tcp, server] {
            while (QTcpSocket *socket = tcp->nextPendingConnection())
                handOver(socket, server);
        });
        m_listeners.append({tcp, server});
    }
}

void WebSocketListener::handOver(QTcpSocket *socket, QWebSocketServer *server)
{
    // Without it Nagle's algorithm holds back each small frame until the
    // page acknowledges the last one, which a page delays by up to 40 ms.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    server->handleConnection(socket); // takes the socket over
}

WebSocketListener::~WebSocketListener()
{
    close();
}

bool WebSocketListener::isListening() const
{
    for (const Listener &listener : m_listeners) {
        if (listener.tcp->isListening())
            return true;
    }
    return false;
}

quint16 WebSocketListener::serverPort() const
{
    return m_listeners.isEmpty() ? 0 : m_listeners.first().tcp->serverPort();
}

QList<QHostAddress> WebSocketListener::listeningAddresses() const
{
    QList<QHostAddress> result;
    for (const Listener &listener : m_listeners) {
        if (listener.tcp->isListening())
            result.append(listener.tcp->serverAddress());
    }
    return result;
}

QWebSocket *WebSocketListener::nextPendingConnection()
{
    for (const Listener &listener : qAsConst(m_listeners)) {
        QWebSocketServer *server = listener.webSocket;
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
    const bool wasListening = isListening();
    for (const Listener &listener : qAsConst(m_listeners)) {
        listener.tcp->close();
        listener.webSocket->close();
    }
    if (wasListening)
        Q_EMIT closed();
}

void WebSocketListener::checkOrigin(QWebSocketCorsAuthenticator *authenticator)
{
    const bool allowed = m_originPolicy.isAllowed(authenticator->origin());
    authenticator->setAllowed(allowed);
    if (!allowed) {
        const QString origin = authenticator->origin();
        qCWarning(lcCommon).noquote()
                << m_serverName + QLatin1String(": refused handshake from origin")
                << (origin.isEmpty() ? QStringLiteral("\"\" (blank)") : origin);
        Q_EMIT originRefused(origin);
    }
}
