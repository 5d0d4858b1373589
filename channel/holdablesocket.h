#pragma once

#include <QTcpSocket>
#include <QTimer>

class QWebSocket;

// An accepted connection whose incoming bytes can be held back. While held
// it says it has nothing to read, so the WebSocket on top of it, which reads
// only what it is told is there, takes no further message; its read buffer
// fills up to a small bound and the peer then keeps the rest in its own
// buffers (a browser's bufferedAmount). Released, it has the WebSocket read
// on from where it stopped. A peer that hangs up while held is still noticed.
class HoldableSocket : public QTcpSocket
{
    Q_OBJECT
public:
    explicit HoldableSocket(QObject *parent = nullptr);
    ~HoldableSocket() override;

    qint64 bytesAvailable() const override;

    void setHeld(bool held);
    bool isHeld() const { return m_held; }

    // The holdable connection under `webSocket`, or null.
    static HoldableSocket *under(const QWebSocket *webSocket);

private:
    void checkPeer();

    bool m_held = false;
    QTimer m_peerCheck; // runs only while held
};
