#include "eventwebsocketserver.h"

#include "channelmessage.h"
#include "eventsocketclient.h"
#include "settings.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

eventWebSocketServer::eventWebSocketServer(quint16 port)
    : eventWebSocketServer(port, optionsFromSettings(port))
{}

eventWebSocketServer::eventWebSocketServer(quint16 port, const WebSocketListener::Options &options)
{
    WebSocketListener::Options withPort = options;
    withPort.port = port;
    m_pWebSocketServerEvent = new WebSocketListener(QStringLiteral("Echo Server"), withPort, this);
    if (m_pWebSocketServerEvent->isListening()) {
        connect(m_pWebSocketServerEvent,
                &WebSocketListener::newConnection,
                this,
                &eventWebSocketServer::onNewConnection);
        connect(m_pWebSocketServerEvent,
                &WebSocketListener::closed,
                this,
                &eventWebSocketServer::closed);
    }
    event_clients.clear();
}

eventWebSocketServer::~eventWebSocketServer()
{
    qDebug("~eventWebSocketServer");
    const QList<eventSocketClient *> clients = event_clients;
    for (eventSocketClient *client : clients) {
        event_clients.removeAll(client);
        delete client;
    }
    m_pWebSocketServerEvent->close();
    delete m_pWebSocketServerEvent;
    m_pWebSocketServerEvent = nullptr;
}

quint16 eventWebSocketServer::serverPort() const
{
    return m_pWebSocketServerEvent->serverPort();
}

bool eventWebSocketServer::isListening() const
{
    return m_pWebSocketServerEvent->isListening();
}

void eventWebSocketServer::onNewConnection()
{
    QWebSocket *socket = m_pWebSocketServerEvent->nextPendingConnection();
    if (!socket)
        return;
    auto client = new eventSocketClient;
    client->setSocket(socket);
    connect(socket, &QWebSocket::disconnected, this, &eventWebSocketServer::socketDisconnected);
    event_clients.append(client);
    Q_EMIT comGet();
    qDebug() << "event connection:" << event_clients;
}

void eventWebSocketServer::socketDisconnected()
{
    auto socket = qobject_cast<QWebSocket *>(sender());
    eventSocketClient *match = nullptr;
    for (eventSocketClient *client : qAsConst(event_clients)) {
        if (client->m_client == socket) {
            client->socketDisconnected();
            match = client;
            break;
        }
    }
    if (match) {
        event_clients.removeAll(match);
        delete match;
    }
    qDebug() << "event disconnection:" << event_clients;
}

void eventWebSocketServer::onComScanRecv(QStringList list)
{
    if (event_clients.isEmpty())
        return;
    const QString text = QString::fromUtf8(portListMessage(list));
    for (eventSocketClient *client : qAsConst(event_clients)) {
        if (client->m_client)
            client->m_client->sendTextMessage(text);
    }
}

QByteArray eventWebSocketServer::portListMessage(const QStringList &list)
{
    QJsonArray data;
    for (const QString &entry : list) {
        const QString portName = entry.section(QLatin1Char('-'), 0, 0);
        QJsonObject port;
        port.insert(QStringLiteral("portName"), portName);
        port.insert(QStringLiteral("boardName"), entry.section(QLatin1Char('-'), 1, 1));
        port.insert(QStringLiteral("value"), portName);
        data.append(port);
    }
    QJsonObject message;
    message.insert(QStringLiteral("funcKey"), QStringLiteral("refreshComList"));
    message.insert(QStringLiteral("data"), data);
    return ChannelMessage::serialize(message);
}
