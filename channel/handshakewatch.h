#pragma once

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

class QTcpSocket;

// Keeps the accepted sockets of one listening socket that have not finished
// their WebSocket handshake, so that none is kept for ever: each is aborted
// when its time-out passes, and beyond `maxPending` at once the oldest is
// aborted to make room. A page's handshake on this computer takes
// milliseconds, so the newest connection is the one to keep: refusing new
// ones would let a program holding `maxPending` half-sent handshakes keep
// every page out.
class HandshakeWatch : public QObject
{
    Q_OBJECT
public:
    HandshakeWatch(const QString &serverName, int timeoutMs, int maxPending, QObject *parent);

    // `socket` was just accepted; the WebSocket server handshakes it.
    void watch(QTcpSocket *socket);
    // The handshake of the connection from `peer`:`peerPort` succeeded.
    void completed(const QHostAddress &peer, quint16 peerPort);
    int pendingCount() const { return int(m_pending.size()); }

private:
    struct Pending
    {
        QTcpSocket *socket;
        QHostAddress peer;
        quint16 peerPort;
        QDeadlineTimer deadline;
    };

    void forget(QTcpSocket *socket);
    void abort(int index, const char *why);
    void expire();
    void schedule();

    // In the order of acceptance, which is the order of their deadlines.
    QList<Pending> m_pending;
    QTimer m_timer;
    QString m_serverName;
    int m_timeoutMs;
    int m_maxPending;
    bool m_full = false; // the bound was reached since the last time it was not
};
