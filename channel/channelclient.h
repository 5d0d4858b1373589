#pragma once

#include "messagelog.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QWebSocket>

// One page on a channel. The connection it serves is m_client, handed over by
// the channel's server; the QWebSocket base itself is never opened. What the
// page's text messages mean is the channel's own processTextMessage.
class ChannelClient : public QWebSocket
{
public:
    ChannelClient() = default;
    ~ChannelClient() override;
    ChannelClient(const ChannelClient &) = delete;
    ChannelClient &operator=(const ChannelClient &) = delete;

    // Takes over `socket`; its text messages reach processTextMessage, other
    // messages reach nothing.
    virtual void setSocket(QWebSocket *socket);
    // The connection went away: it is released by deferred deletion, as its
    // disconnected signal is still being delivered.
    virtual void socketDisconnected();
    virtual void processTextMessage(QString message) = 0;

    QWebSocket *m_client = nullptr;

protected:
    // Deletes the connection while this client still owns it.
    void deleteSocket();
    // One JSON object as one text message to this page only.
    void sendJson(const QJsonObject &message);
    virtual void sendText(const QByteArray &utf8);

    // Lines this page's messages cause, each once per message: taken here
    // first, so that a page that repeats one cannot flood the log.
    MessageLog m_messageLog;
};
