#pragma once

#include "websocketlistener.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QStringList>

class Settings;
class QWebSocket;

// What both channels' servers share: the origin-checked listener on the
// configured addresses. Each channel decides what to do with a page that
// connects and with one that leaves.
class ChannelServer : public QObject
{
    Q_OBJECT
public:
    ~ChannelServer() override;

    quint16 serverPort() const;
    bool isListening() const;
    // Where pages reach the channel, e.g. "ws://127.0.0.1:1235 and ws://[::1]:1235".
    QString urls() const;
    // Why the channel listens nowhere, naming the port and the likely cause.
    QString listenFailure(quint16 port) const;

    // The listener's options for a channel on `port` (0: a free port).
    static WebSocketListener::Options optionsFor(const Settings &settings, quint16 port);

    // The origin of every connected page, in the order they came ("" for a
    // client that sent none).
    QStringList pageOrigins() const;

Q_SIGNALS:
    void closed();
    void pagesChanged(QStringList origins);
    // A page from `origin` was refused (see WebSocketListener).
    void originRefused(const QString &origin);

protected:
    ChannelServer(quint16 port, const WebSocketListener::Options &options);

    WebSocketListener *listener() const { return m_listener; }
    // A page connected: the server takes over its socket.
    virtual void acceptSocket(QWebSocket *socket) = 0;
    // The page behind `socket` has left.
    virtual void releaseSocket(QWebSocket *socket) = 0;
    // Closes the listener; servers call it before their clients go.
    void closeListener();

private:
    void onNewConnection();
    void onSocketDisconnected();

    WebSocketListener *m_listener = nullptr;
    QList<QPair<QWebSocket *, QString>> m_pages;
};
