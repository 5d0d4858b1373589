#include "websocketlistener.h"

#include "channellog.h"
#include "handshakewatch.h"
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
            qCWarning(lcChannel).noquote()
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
        // The server's own handshake time-out covers only the sockets it
        // accepts itself, never those handed to it.
        auto watch = new HandshakeWatch(
                serverName, options.handshakeTimeoutMs, options.maxPendingHandshakes, this);
        const Listener listener{tcp, server, watch};
        connect(server, &QWebSocketServer::newConnection, this, [this, listener] {
            takeHandshaken(listener);
        });
        connect(tcp, &QTcpServer::newConnection, server, [listener] {
            while (QTcpSocket *socket = listener.tcp->nextPendingConnection())
                handOver(socket, listener);
        });
        m_listeners.append(listener);
    }
}

void WebSocketListener::handOver(QTcpSocket *socket, const Listener &listener)
{
    // Without it Nagle's algorithm holds back each small frame until the
    // page acknowledges the last one, which a page delays by up to 40 ms.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    listener.watch->watch(socket);
    listener.webSocket->handleConnection(socket); // takes the socket over
}

void WebSocketListener::takeHandshaken(const Listener &listener)
{
    // Taken at once, while the accepted socket is still known by its peer;
    // one signal for each, as the WebSocket server gives.
    while (listener.webSocket->hasPendingConnections()) {
        QWebSocket *socket = listener.webSocket->nextPendingConnection();
        listener.watch->completed(socket->peerAddress(), socket->peerPort());
        socket->setMaxAllowedIncomingMessageSize(quint64(m_maxMessageSize));
        // Without this, one frame may announce up to 2 GiB and is buffered
        // whole before the message bound is ever checked.
        socket->setMaxAllowedIncomingFrameSize(quint64(m_maxMessageSize));
        m_ready.append(socket);
        Q_EMIT newConnection();
    }
}

WebSocketListener::~WebSocketListener()
{
    close();
    qDeleteAll(m_ready);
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
    return m_ready.isEmpty() ? nullptr : m_ready.takeFirst();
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
        qCWarning(lcChannel).noquote()
                << m_serverName + QLatin1String(": refused handshake from origin")
                << (origin.isEmpty() ? QStringLiteral("\"\" (blank)") : origin);
        Q_EMIT originRefused(origin);
    }
}
