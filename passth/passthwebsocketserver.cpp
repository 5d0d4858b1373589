#include "passthwebsocketserver.h"

#include "freedmemory.h"
#include "passthsocketclient.h"
#include "settings.h"

#include <QDebug>
#include <QWebSocket>

namespace {

WebSocketListener::Options optionsFromSettings(quint16 port)
{
    const Settings &settings = Settings::current();
    WebSocketListener::Options options;
    options.addresses = settings.listenAddresses;
    options.port = port;
    options.originPolicy = OriginPolicy(settings.allowedOrigins);
    options.maxMessageSize = settings.maxMessageSize;
    return options;
}

} // namespace

passthWebSocketServer::passthWebSocketServer(quint16 port)
    : passthWebSocketServer(port, optionsFromSettings(port))
{}

passthWebSocketServer::passthWebSocketServer(quint16 port,
                                             const WebSocketListener::Options &options)
{
    WebSocketListener::Options withPort = options;
    withPort.port = port;
    m_pWebSocketServerPassth = new WebSocketListener(QStringLiteral("Echo Server"), withPort, this);
    if (m_pWebSocketServerPassth->isListening()) {
        connect(m_pWebSocketServerPassth,
                &WebSocketListener::newConnection,
                this,
                &passthWebSocketServer::onNewConnection);
        connect(m_pWebSocketServerPassth,
                &WebSocketListener::closed,
                this,
                &passthWebSocketServer::closed);
    }
}

passthWebSocketServer::~passthWebSocketServer()
{
    qDebug("~passthWebSocketServer");
    const QList<passthSocketClient *> clients = passth_clients;
    for (passthSocketClient *client : clients) {
        passth_clients.removeAll(client);
        delete client;
    }
    m_pWebSocketServerPassth->close();
    delete m_pWebSocketServerPassth;
    m_pWebSocketServerPassth = nullptr;
}

quint16 passthWebSocketServer::serverPort() const
{
    return m_pWebSocketServerPassth->serverPort();
}

bool passthWebSocketServer::isListening() const
{
    return m_pWebSocketServerPassth->isListening();
}

void passthWebSocketServer::onNewConnection()
{
    QWebSocket *socket = m_pWebSocketServerPassth->nextPendingConnection();
    if (!socket)
        return;
    auto client = new passthSocketClient;
    client->setSocket(socket);
    connect(socket, &QWebSocket::disconnected, this, &passthWebSocketServer::socketDisconnected);
    passth_clients.append(client);
    qDebug() << "passth connection:" << passth_clients;
}

void passthWebSocketServer::socketDisconnected()
{
    auto socket = qobject_cast<QWebSocket *>(sender());
    passthSocketClient *match = nullptr;
    for (passthSocketClient *client : qAsConst(passth_clients)) {
        if (client->m_client == socket) {
            // Closes the client's port; its socket goes by deferred deletion.
            client->socketDisconnected();
            match = client;
            break;
        }
    }
    if (match) {
        passth_clients.removeAll(match);
        delete match;
        // What was queued for the page goes with its socket, by deferred deletion.
        if (socket)
            connect(socket, &QObject::destroyed, this, [] { FreedMemory::giveBack(); });
    }
    qDebug() << "passth disconnect:" << passth_clients;
}
