#pragma once

#include "channelclients.h"
#include "channelserver.h"
#include "settings.h"

class passthSocketClient;

// The passthrough channel: wraps every accepted page in a client that may
// hold one serial port, and drops the client when its page leaves.
class passthWebSocketServer : public ChannelServer
{
    Q_OBJECT
public:
    // Listens on the default addresses; port 0 picks a free port.
    explicit passthWebSocketServer(quint16 port);
    passthWebSocketServer(quint16 port, const WebSocketListener::Options &options);
    // On the settings' passthrough port, with their listening options; its
    // pages' connections are bounded by them.
    explicit passthWebSocketServer(const Settings &settings);
    ~passthWebSocketServer() override;

    int clientCount() const { return passth_clients.size(); }
    // The pages' clients, in the order they connected.
    const QList<passthSocketClient *> &clients() const { return passth_clients.list(); }

private:
    void acceptSocket(QWebSocket *socket) override;
    // Closes the client's port; its socket goes by deferred deletion.
    void releaseSocket(QWebSocket *socket) override;

    WebSocketListener *m_pWebSocketServerPassth
            = nullptr; // the listener, as ChannelServer holds it
    ChannelClients<passthSocketClient> passth_clients;
    qint64 m_maxQueuedBytes = Settings::kMaxQueuedBytes;
    int m_stalledPageSeconds = Settings::kStalledPageSeconds;
};
