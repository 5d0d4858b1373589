#pragma once

#include "websocketlistener.h"

#include <QList>
#include <QObject>
#include <QStringList>

class eventSocketClient;

// The event channel: tells every page the port list and hands upload
// commands to the page's client.
class eventWebSocketServer : public QObject
{
    Q_OBJECT
public:
    // Listens on the configured addresses; port 0 picks a free port.
    explicit eventWebSocketServer(quint16 port);
    eventWebSocketServer(quint16 port, const WebSocketListener::Options &options);
    ~eventWebSocketServer() override;

    quint16 serverPort() const;
    bool isListening() const;
    int clientCount() const { return event_clients.size(); }

    // Sends the list as "refreshComList" to every connected page.
    void onComScanRecv(QStringList list);

    static QByteArray portListMessage(const QStringList &list);

Q_SIGNALS:
    void comGet();
    void closed();

private Q_SLOTS:
    void onNewConnection();
    void socketDisconnected();

private:
    WebSocketListener *m_pWebSocketServerEvent = nullptr;
    QList<eventSocketClient *> event_clients;
};
