#pragma once

#include "channelclients.h"
#include "channelserver.h"
#include "settings.h"
#include "uploadobserver.h"

#include <QStringList>

class eventSocketClient;

// The event channel: tells every page the port list and hands upload
// commands to the page's client.
class eventWebSocketServer : public ChannelServer, private UploadObserver
{
    Q_OBJECT
public:
    // Listens on the default addresses; port 0 picks a free port.
    explicit eventWebSocketServer(quint16 port);
    // On the settings' event port, with their listening options; its pages'
    // uploads run with them.
    explicit eventWebSocketServer(const Settings &settings);
    eventWebSocketServer(quint16 port, const WebSocketListener::Options &options);
    ~eventWebSocketServer() override;

    int clientCount() const { return event_clients.size(); }

    // Sends the list as "refreshComList", with the agent's "version", to
    // every connected page.
    void onComScanRecv(QStringList list);

    static QByteArray portListMessage(const QStringList &list);

Q_SIGNALS:
    void comGet();
    // Any page's upload, as its page is told.
    void uploadProgress(QString port, int percent);
    void
    uploadFinished(QString board, QString port, QString result, QString message, QString detail);

private:
    void acceptSocket(QWebSocket *socket) override;
    void releaseSocket(QWebSocket *socket) override;
    void observeProgress(const QString &port, int percent) override;
    void observeResult(const QString &board,
                       const QString &port,
                       const QString &result,
                       const QString &message,
                       const QString &detail) override;

    WebSocketListener *m_pWebSocketServerEvent = nullptr; // the listener, as ChannelServer holds it
    ChannelClients<eventSocketClient> event_clients;
    Settings m_settings;
};
