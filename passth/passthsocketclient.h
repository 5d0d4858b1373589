#pragma once

#include "channelclient.h"
#include "portloans.h"
#include "settings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>

class serial;

// One page on the passthrough channel: opens, closes and writes the one
// serial port the connection may hold, and streams its bytes to the page.
class passthSocketClient : public ChannelClient, private PortLoans::Lender
{
public:
    passthSocketClient();
    ~passthSocketClient() override;

    // The high-water mark of serial bytes queued either way (the low one is
    // a quarter of it), and how long a page may take nothing of what waits
    // for it before it is given up on (0: never). Set before the first open.
    void setFlow(qint64 highMark, int stalledPageSeconds);

    // Also counts what the socket has written, for the flow to the page.
    void setSocket(QWebSocket *socket) override;
    // The connection went away: closes the held port first.
    void socketDisconnected() override;
    void processTextMessage(QString message) override;
    // Bytes for the port, from a page whose open asked for binary frames.
    void processBinaryMessage(const QByteArray &data);

    void serialJsonReport(QString funcKey,
                          QString portType,
                          QString port,
                          QString result,
                          QString message,
                          int id);
    void onSendSerialMsg(QByteArray msg, int id);
    void onSerialUnFinded(QString com, QString type, int id);

    std::unique_ptr<serial> m_serial;

private:
    static QJsonObject serialReport(const QString &funcKey,
                                    const QString &portType,
                                    const QString &port,
                                    const QString &result,
                                    const QString &message,
                                    int id);
    void openSerial(const QJsonObject &command);
    void closeSerial(const QJsonObject &command);
    void serialWrite(const QJsonObject &command);
    // Bytes from the page, whichever form they came in, for the held port.
    void writeToPort(const QByteArray &data);
    // Starts the worker, counting what earlier workers sent that waits still.
    void startWorker();
    // The worker goes (at once, or by deferred deletion when `later`): a page
    // held back for it may send again.
    void dropWorker(bool later = false);
    void sendText(const QByteArray &utf8) override;
    // One message to the page, text (UTF-8) or binary; `serialBytes` of the
    // port's are in it.
    enum class Frame { Text, Binary };
    void sendCounted(const QByteArray &payload, qint64 serialBytes, Frame frame = Frame::Text);
    void onBytesWritten(qint64 bytes);
    // No byte taken for the set time while some wait: the page has stopped.
    void giveUp();
    // Stops or restarts taking the page's messages (see HoldableSocket).
    void holdPage(bool hold);
    // The queue towards the page, on the open port's counters.
    void showQueue();

    qint64 m_highMark = Settings::kMaxQueuedBytes;
    int m_stalledPageSeconds = Settings::kStalledPageSeconds;

    // Messages sent to the page whose last byte its socket has not yet
    // written: where that byte lies in the stream, and the serial bytes in it.
    struct Unwritten
    {
        qint64 end;
        qint64 serialBytes;
    };
    std::deque<Unwritten> m_unwritten;
    qint64 m_sentBytes = 0;    // frame bytes handed to the socket
    qint64 m_writtenBytes = 0; // frame bytes it has written
    qint64 m_unwrittenSerial = 0;
    QTimer m_stallTimer;
    bool m_givenUp = false;
    bool m_pageHeld = false;

    // An upload borrows the held port and hands it back when it is over.
    bool lend(const QString &portName) override;
    void takeBack() override;
    QJsonObject m_openCommand; // the open that holds the port, for taking it back
    // The open that holds the port asked for its bytes as binary frames, and
    // may write with them; JSON text otherwise.
    bool m_binary = false;
    bool m_lent = false;
};
