#pragma once

#include "originpolicy.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QWebSocketServer>

class HandshakeWatch;
class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketCorsAuthenticator;

// A plain-ws WebSocket server on a set of addresses (one listening socket and
// QWebSocketServer each, all on the same port) that gives every accepted
// socket low delay, refuses handshakes from foreign origins with HTTP 403,
// closes connections whose handshake does not finish in time (see
// HandshakeWatch) and bounds the size of every incoming message.
class WebSocketListener : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QList<QHostAddress> addresses;
        quint16 port = 0; // 0: a free port, the same on every address
        OriginPolicy originPolicy;
        qint64 maxMessageSize = 16 * 1024 * 1024;
        int handshakeTimeoutMs = 10000;
        // Connections of one address whose handshake is unfinished at once.
        int maxPendingHandshakes = 64;
    };

    WebSocketListener(const QString &serverName, const Options &options, QObject *parent = nullptr);
    ~WebSocketListener() override;

    bool isListening() const;
    quint16 serverPort() const;
    QList<QHostAddress> listeningAddresses() const;
    // Why the last address that could not be listened on was refused.
    QString errorString() const { return m_errorString; }

    // The next accepted connection of any address, or null. The caller owns it.
    QWebSocket *nextPendingConnection();
    void close();

Q_SIGNALS:
    void newConnection();
    void closed();
    // A handshake from `origin` was refused, emitted right after its log
    // line and before the 403 goes out: slots must not block or wait.
    void originRefused(const QString &origin);

private:
    struct Listener
    {
        QTcpServer *tcp;
        QWebSocketServer *webSocket; // handshakes what tcp accepts; never listens itself
        HandshakeWatch *watch;
    };

    static void handOver(QTcpSocket *socket, const Listener &listener);
    void takeHandshaken(const Listener &listener);
    void checkOrigin(QWebSocketCorsAuthenticator *authenticator);

    QList<Listener> m_listeners;
    QList<QWebSocket *> m_ready; // handshaken, not yet taken
    OriginPolicy m_originPolicy;
    qint64 m_maxMessageSize;
    QString m_serverName;
    QString m_errorString;
};
