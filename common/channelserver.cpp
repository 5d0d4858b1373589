/*
 * Runs a WebSocketListener on one port and hands its connections on. Each newConnection signal
 * takes one socket from the listener and passes it to acceptSocket; when that socket disconnects,
 * it goes to releaseSocket.
 */
#include "channelserver.h"

#include "settings.h"

#include <QWebSocket>

ChannelServer::ChannelServer(quint16 port, const WebSocketListener::Options &options)
{
    WebSocketListener::Options withPort = options;
    // The port argument wins over the one in options.
    withPort.port = port;
    m_listener = new WebSocketListener(QStringLiteral("Echo Server"), withPort, this);
    if (m_listener->isListening()) {
        connect(m_listener,
                &WebSocketListener::newConnection,
                this,
                &ChannelServer::onNewConnection);
        connect(m_listener, &WebSocketListener::closed, this, &ChannelServer::closed);
    }
}

ChannelServer::~ChannelServer()
{
    closeListener();
}

quint16 ChannelServer::serverPort() const
{
    return m_listener->serverPort();
}

bool ChannelServer::isListening() const
{
    return m_listener->isListening();
}

WebSocketListener::Options ChannelServer::optionsFor(const Settings &settings, quint16 port)
{
    // The handshake limits are not set here and keep the defaults of Options.
    WebSocketListener::Options options;
    options.addresses = settings.listenAddresses;
    options.port = port;
    options.originPolicy = OriginPolicy(settings.allowedOrigins);
    options.maxMessageSize = settings.maxMessageSize;
    return options;
}

void ChannelServer::closeListener()
{
    m_listener->close();
}

void ChannelServer::onNewConnection()
{
    QWebSocket *socket = m_listener->nextPendingConnection();
    if (!socket)
        return;
    // Connected before acceptSocket runs, so that a socket which disconnects while being accepted
    // still reaches releaseSocket.
    connect(socket, &QWebSocket::disconnected, this, &ChannelServer::onSocketDisconnected);
    acceptSocket(socket);
}

void ChannelServer::onSocketDisconnected()
{
    if (auto socket = qobject_cast<QWebSocket *>(sender()))
        releaseSocket(socket);
}
