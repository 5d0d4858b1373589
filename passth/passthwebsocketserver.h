#pragma once

#include "websocketlistener.h"

#include <QList>
#include <QObject>

class passthSocketClient;

// The passthrough channel: wraps every accepted page in a client that may
// hold one serial port, and drops the client when its page leaves.
class passthWebSocketServer : public QObject
{
    Q_OBJECT
public:
    // Listens on the configured addresses; port 0 picks a free port.
    explicit passthWebSocketServer(quint16 port);
    passthWebSocketServer(quint16 port, const WebSocketListener::Options &options);
    ~passthWebSocketServer() override;

    quint16 serverPort() const;
    bool isListening() const;
    int clientCount() const { return passth_clients.size(); }

Q_SIGNALS:
    void closed();

private Q_SLOTS:
    void onNewConnection();
    void socketDisconnected();

private:
    WebSocketListener *m_pWebSocketServerPassth = nullptr;
    QList<passthSocketClient *> passth_clients;
};
