/*
 * Sends the port list out to connected pages and turns their upload reports into signals. Each
 * accepted socket gets a client that holds this server as its observer and a copy of its settings;
 * that client runs the uploads and calls back into observeProgress and observeResult, which only
 * re-emit. Each new connection emits comGet, and onComScanRecv broadcasts the list it is handed.
 */
#include "eventwebsocketserver.h"

#include "eventlog.h"

#include "channelmessage.h"
#include "eventsocketclient.h"
#include "portentry.h"
#include "settings.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

eventWebSocketServer::eventWebSocketServer(quint16 port)
    : eventWebSocketServer(port, optionsFor(Settings(), port))
{}

eventWebSocketServer::eventWebSocketServer(const Settings &settings)
    : eventWebSocketServer(settings.eventPort, optionsFor(settings, settings.eventPort))
{
    // Set only after the delegated constructor has run; acceptSocket passes these settings on, so
    // a page adopted earlier would upload with the defaults.
    m_settings = settings;
}

eventWebSocketServer::eventWebSocketServer(quint16 port, const WebSocketListener::Options &options)
    : ChannelServer(port, options)
    , m_pWebSocketServerEvent(listener())
{}

eventWebSocketServer::~eventWebSocketServer()
{
    qCDebug(lcEvent, "~eventWebSocketServer");
    // The clients point to this server as their observer, so they go while it is still whole.
    event_clients.clear();
    closeListener();
}

void eventWebSocketServer::acceptSocket(QWebSocket *socket)
{
    eventSocketClient *client = event_clients.adopt(socket);
    client->setObserver(this);
    client->setSettings(m_settings);
    // Comes after the adoption, so that a list sent in direct answer reaches the new page too.
    Q_EMIT comGet();
    qCDebug(lcEvent) << "event connection:" << event_clients;
}

void eventWebSocketServer::releaseSocket(QWebSocket *socket)
{
    event_clients.release(socket);
    qCDebug(lcEvent) << "event disconnection:" << event_clients;
}

void eventWebSocketServer::observeProgress(const QString &port, int percent)
{
    Q_EMIT uploadProgress(port, percent);
}

void eventWebSocketServer::observeResult(const QString &board,
                                         const QString &port,
                                         const QString &result,
                                         const QString &message,
                                         const QString &detail)
{
    Q_EMIT uploadFinished(board, port, result, message, detail);
}

void eventWebSocketServer::onComScanRecv(QStringList list)
{
    if (event_clients.isEmpty())
        return;
    // Built once for all pages: with three pages connected, one text is sent three times.
    const QString text = QString::fromUtf8(portListMessage(list));
    for (eventSocketClient *client : event_clients.list()) {
        if (client->m_client)
            client->m_client->sendTextMessage(text);
    }
}

QByteArray eventWebSocketServer::portListMessage(const QStringList &list)
{
    // An empty list still gives a message, with an empty array, which tells pages that no port is
    // left.
    QJsonArray data;
    for (const QString &entry : list) {
        const PortEntry parsed = PortEntry::parse(entry);
        QJsonObject port;
        port.insert(QStringLiteral("portName"), parsed.name);
        port.insert(QStringLiteral("boardName"), parsed.boardName());
        port.insert(QStringLiteral("value"), parsed.name);
        data.append(port);
    }
    QJsonObject message;
    message.insert(QStringLiteral("funcKey"), QStringLiteral("refreshComList"));
    message.insert(QStringLiteral("data"), data);
    // What the agent can do goes by its version; pages that read no such key
    // see the message they always did.
    message.insert(QStringLiteral("version"), QStringLiteral(BOARDLINK_VERSION));
    return ChannelMessage::serialize(message);
}
