#pragma once

#include "portloans.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QWebSocket>

#include <memory>

class serial;

// One page on the passthrough channel: opens, closes and writes the one
// serial port the connection may hold, and streams its bytes to the page.
// The connection it serves is m_client; the QWebSocket base is never opened.
class passthSocketClient : public QWebSocket, private PortLoans::Lender
{
public:
    passthSocketClient();
    ~passthSocketClient() override;

    void setSocket(QWebSocket *socket);
    // The connection went away: closes the held port and releases the
    // socket by deferred deletion.
    void socketDisconnected();
    void processTextMessage(QString message);

    void serialJsonReport(QString funcKey,
                          QString portType,
                          QString port,
                          QString result,
                          QString message,
                          int id);
    void onSendSerialMsg(QByteArray msg, int id);
    void onSerialUnFinded(QString com, QString type, int id);

    QWebSocket *m_client = nullptr;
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
    void sendJson(const QJsonObject &message);
    // Sends one text message and counts it against the bound.
    void sendText(const QByteArray &utf8);
    void onBytesWritten(qint64 bytes);
    // Past the bound a page that does not read is dropped, as if it had left.
    bool withinBound(qint64 queued);

    qint64 m_queuedBytes = 0; // sent to the page, not yet written to its socket
    qint64 m_maxQueuedBytes;
    bool m_dropping = false;

    // An upload borrows the held port and hands it back when it is over.
    bool lend(const QString &portName) override;
    void takeBack() override;
    QJsonObject m_openCommand; // the open that holds the port, for taking it back
    bool m_lent = false;
};
