#pragma once

#include <QByteArray>
#include <QTcpSocket>
#include <QTimer>

class QWebSocket;

// An accepted connection whose incoming bytes can be held back. While held
// it says it has nothing to read, so the WebSocket on top of it, which reads
// only what it is told is there, takes no further message; its read buffer
// fills up to a small bound and the peer then keeps the rest in its own
// buffers (a browser's bufferedAmount). Released, it has the WebSocket read
// on from where it stopped. A peer that hangs up while held is still noticed.
//
// Never held, it still reads no further ahead of the WebSocket than
// kReadAhead, or than the one frame the WebSocket waits to have whole: a page
// that sends faster than its messages are handled waits in the kernel's
// buffers and its own, not in the agent's memory. (Unbounded, the buffer took
// whatever had arrived, in blocks of any size up to megabytes, and the C
// library kept them once freed.)
class HoldableSocket : public QTcpSocket
{
    Q_OBJECT
public:
    static constexpr qint64 kReadAhead = 256 * 1024;

    explicit HoldableSocket(QObject *parent = nullptr);
    ~HoldableSocket() override;

    qint64 bytesAvailable() const override;

    void setHeld(bool held);
    bool isHeld() const { return m_held; }

    // The holdable connection under `webSocket`, or null.
    static HoldableSocket *under(const QWebSocket *webSocket);

private:
    void checkPeer();
    // A WebSocket waits for a whole frame before it takes any of it: a full
    // buffer it takes nothing from holds part of a frame larger than the
    // bound, which then grows by a step; it comes back once the frame is
    // taken. Runs after the WebSocket has seen new bytes.
    void queueFit();
    void fitReadAhead();
    bool m_fitQueued = false;
    QByteArray m_fullHead; // the start of a full buffer at the last fit

    bool m_held = false;
    QTimer m_peerCheck; // runs only while held
};
