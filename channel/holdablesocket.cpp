#include "holdablesocket.h"

#include <QList>
#include <QMutex>
#include <QWebSocket>

#ifdef Q_OS_UNIX
#include <poll.h>
#endif

namespace {

// What the socket may read ahead from the kernel while held.
constexpr qint64 kHeldReadBuffer = 64 * 1024;
// How often a held socket looks whether its peer has gone: nothing else
// reads it then, so nothing else would see the hang-up.
constexpr int kPeerCheckMs = 250;

// Every holdable socket alive, for under().
QList<HoldableSocket *> &live()
{
    static QList<HoldableSocket *> sockets;
    return sockets;
}

QMutex &liveMutex()
{
    static QMutex mutex;
    return mutex;
}

} // namespace

HoldableSocket::HoldableSocket(QObject *parent)
    : QTcpSocket(parent)
{
    QMutexLocker lock(&liveMutex());
    live().append(this);
    lock.unlock();
    m_peerCheck.setInterval(kPeerCheckMs);
    connect(&m_peerCheck, &QTimer::timeout, this, &HoldableSocket::checkPeer);
}

HoldableSocket::~HoldableSocket()
{
    QMutexLocker lock(&liveMutex());
    live().removeOne(this);
}

qint64 HoldableSocket::bytesAvailable() const
{
    return m_held ? 0 : QTcpSocket::bytesAvailable();
}

void HoldableSocket::setHeld(bool held)
{
    if (held == m_held)
        return;
    m_held = held;
    if (held) {
        setReadBufferSize(kHeldReadBuffer);
        m_peerCheck.start();
        return;
    }
    m_peerCheck.stop();
    setReadBufferSize(0);
    // Deferred: a release may come from inside the WebSocket's own handling
    // of a message, which must not be entered again.
    QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_held && bytesAvailable() > 0)
                    Q_EMIT readyRead();
            },
            Qt::QueuedConnection);
}

HoldableSocket *HoldableSocket::under(const QWebSocket *webSocket)
{
    // The WebSocket does not say which socket it reads: the connection's
    // two ends name it.
    if (!webSocket)
        return nullptr;
    QMutexLocker lock(&liveMutex());
    for (HoldableSocket *socket : qAsConst(live())) {
        if (socket->localPort() == webSocket->localPort()
            && socket->peerPort() == webSocket->peerPort()
            && socket->localAddress() == webSocket->localAddress()
            && socket->peerAddress() == webSocket->peerAddress())
            return socket;
    }
    return nullptr;
}

void HoldableSocket::checkPeer()
{
#ifdef Q_OS_UNIX
#ifdef POLLRDHUP
    constexpr short kGone = POLLRDHUP | POLLHUP | POLLERR;
#else
    constexpr short kGone = POLLHUP | POLLERR;
#endif
    pollfd pfd{int(socketDescriptor()), kGone, 0};
    if (pfd.fd >= 0 && ::poll(&pfd, 1, 0) > 0 && (pfd.revents & kGone))
        abort();
#endif
}
