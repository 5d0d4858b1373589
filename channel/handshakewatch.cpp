/*
 * Bounds how many accepted connections may sit in an unfinished handshake, and for how long.
 * watch() appends a socket with its deadline; it leaves the list through completed(), through
 * forget() when it disconnects or is destroyed, or through abort(). One single-shot timer serves
 * the whole list: as the time-out is the same for each entry, the first is the next to expire. The
 * watch does not own the sockets.
 */
#include "handshakewatch.h"

#include "channellog.h"

#include <QTcpSocket>

#include <algorithm>

// Both limits are raised to at least 1: with a maxPending of 0, watch() would abort the first
// entry of an empty list.
HandshakeWatch::HandshakeWatch(const QString &serverName,
                               int timeoutMs,
                               int maxPending,
                               QObject *parent)
    : QObject(parent)
    , m_serverName(serverName)
    , m_timeoutMs(std::max(timeoutMs, 1))
    , m_maxPending(std::max(maxPending, 1))
{
    m_timer.setSingleShot(true);
    // A coarse one may come 5 % late, or early and then once more.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &HandshakeWatch::expire);
}

void HandshakeWatch::watch(QTcpSocket *socket)
{
    if (m_pending.size() >= m_maxPending) {
        // One warning covers a crowded spell, as m_full is cleared only below half the bound: with
        // a bound of 64, a count moving between 32 and 64 does not repeat it.
        if (!m_full) {
            qCWarning(lcChannel).noquote()
                    << m_serverName
                               + QStringLiteral(": %1 handshakes unfinished at once; closing "
                                                "the oldest to make room for new ones")
                                         .arg(m_maxPending);
        }
        m_full = true;
        abort(0, "closed to make room for a newer connection");
    } else if (m_pending.size() < m_maxPending / 2) {
        m_full = false;
    }
    m_pending.append({socket,
                      socket->peerAddress(),
                      socket->peerPort(),
                      QDeadlineTimer(m_timeoutMs, Qt::PreciseTimer)});
    // Whatever ends the connection first: a refused handshake, the peer, or
    // the socket's owner.
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { forget(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
    // A running timer is due no later than this deadline and can stay. If the entry it was set for
    // has gone meanwhile, expire() finds nothing due and sets it again.
    if (!m_timer.isActive())
        schedule();
}

void HandshakeWatch::completed(const QHostAddress &peer, quint16 peerPort)
{
    for (int i = 0; i < m_pending.size(); ++i) {
        const Pending &pending = m_pending.at(i);
        // isEqual() also matches an IPv4 address with its IPv6-mapped form, which == would not.
        if (pending.peerPort == peerPort && pending.peer.isEqual(peer)) {
            QTcpSocket *socket = pending.socket;
            m_pending.removeAt(i);
            // The socket lives on inside its WebSocket; only the watch lets go.
            disconnect(socket, nullptr, this, nullptr);
            return;
        }
    }
}

void HandshakeWatch::forget(QTcpSocket *socket)
{
    const auto it = std::find_if(m_pending.begin(), m_pending.end(), [socket](const Pending &p) {
        return p.socket == socket;
    });
    if (it == m_pending.end())
        return;
    m_pending.erase(it);
    // Drops the other of the two connections too, so that a socket that disconnected is not
    // reported again when destroyed.
    disconnect(socket, nullptr, this, nullptr);
}

void HandshakeWatch::abort(int index, const char *why)
{
    const Pending pending = m_pending.takeAt(index);
    // Taken off the list and disconnected before the socket's abort(), whose disconnected signal
    // would otherwise lead back into forget().
    disconnect(pending.socket, nullptr, this, nullptr);
    qCDebug(lcChannel).noquote() << m_serverName + QLatin1Char(':') << "handshake from"
                                 << pending.peer.toString() + QLatin1Char(':')
                                            + QString::number(pending.peerPort)
                                 << why;
    // The WebSocket server deletes the socket once it is disconnected, as
    // for any other connection that ends.
    pending.socket->abort();
}

void HandshakeWatch::expire()
{
    while (!m_pending.isEmpty() && m_pending.first().deadline.hasExpired())
        abort(0, "not finished within its time-out; closed");
    schedule();
}

void HandshakeWatch::schedule()
{
    if (m_pending.isEmpty()) {
        m_timer.stop();
        return;
    }
    // A deadline that passed since expire() looked gives 0, and the timer fires as soon as the
    // event loop runs again.
    m_timer.start(int(std::max<qint64>(m_pending.first().deadline.remainingTime(), 0)));
}
