#pragma once

#include "channelclient.h"
#include "portloans.h"
#include "settings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

class serial;

// One page on the passthrough channel: opens, closes and writes the one
// serial port the connection may hold, and streams its bytes to the page.
class passthSocketClient : public ChannelClient, private PortLoans::Lender
{
public:
    passthSocketClient();
    // Unsent bytes past which a page that does not read is dropped; the
    // process's setting unless set.
    void setMaxQueuedBytes(qint64 bytes) { m_maxQueuedBytes = bytes; }
    ~passthSocketClient() override;

    // Also counts what the socket has written, for the bound on what waits.
    void setSocket(QWebSocket *socket) override;
    // The connection went away: closes the held port first.
    void socketDisconnected() override;
    void processTextMessage(QString message) override;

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
    // Sends one text message and counts it against the bound.
    void sendText(const QByteArray &utf8) override;
    void onBytesWritten(qint64 bytes);
    // The queue towards the page, on the open port's counters.
    void showQueue();
    // Past the bound a page that does not read is dropped, as if it had left.
    bool withinBound(qint64 queued);

    qint64 m_queuedBytes = 0; // sent to the page, not yet written to its socket
    qint64 m_maxQueuedBytes = Settings().maxQueuedBytes;
    bool m_dropping = false;

    // An upload borrows the held port and hands it back when it is over.
    bool lend(const QString &portName) override;
    void takeBack() override;
    QJsonObject m_openCommand; // the open that holds the port, for taking it back
    bool m_lent = false;
};
