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
// How much of a full buffer is compared to see whether the WebSocket took any.
constexpr qint64 kHeadBytes = 32;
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
    setReadBufferSize(kReadAhead);
    m_peerCheck.setInterval(kPeerCheckMs);
    connect(&m_peerCheck, &QTimer::timeout, this, &HoldableSocket::checkPeer);
    connect(this, &QIODevice::readyRead, this, &HoldableSocket::queueFit);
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

void HoldableSocket::queueFit()
{
    if (m_fitQueued)
        return;
    m_fitQueued = true;
    // The WebSocket takes new bytes in a queued call of its own: queued
    // twice, the fit comes after it has taken what it could.
    QMetaObject::invokeMethod(
            this,
            [this] {
                QMetaObject::invokeMethod(
                        this, &HoldableSocket::fitReadAhead, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
}

void HoldableSocket::fitReadAhead()
{
    m_fitQueued = false;
    const qint64 bound = readBufferSize();
    const qint64 buffered = QTcpSocket::bytesAvailable();
    if (m_held || buffered < bound)
        m_fullHead.clear();
    if (m_held)
        return;
    if (buffered >= bound) {
        // Full: the WebSocket is still taking what is there, or it waits
        // for the rest of a frame larger than the bound and takes nothing.
        const QByteArray head = peek(kHeadBytes);
        if (head == m_fullHead) {
            m_fullHead.clear();
            setReadBufferSize(bound + kReadAhead);
        } else {
            m_fullHead = head;
            queueFit(); // nothing else is coming: Qt reads no more while full
        }
        return;
    }
    if (bound > kReadAhead && buffered < kReadAhead)
        setReadBufferSize(kReadAhead);
    // Qt stops reading the connection once the buffer is full and starts
    // again only when a read empties it, but the WebSocket leaves the start
    // of its next frame there. An empty read is how Qt itself starts it again.
    char unused = 0;
    QTcpSocket::readData(&unused, 0);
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
    setReadBufferSize(kReadAhead);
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
