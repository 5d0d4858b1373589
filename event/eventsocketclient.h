#pragma once

#include <QJsonObject>
#include <QString>
#include <QWebSocket>

// One page on the event channel. The connection it serves is m_client; the
// QWebSocket base itself is never opened.
class eventSocketClient : public QWebSocket
{
public:
    eventSocketClient();
    ~eventSocketClient() override;

    void setSocket(QWebSocket *socket);
    // The connection went away: it is released by deferred deletion.
    void socketDisconnected();
    void processTextMessage(QString message);

    QWebSocket *m_client = nullptr;

private:
    void handleBurnCommand(const QJsonObject &command);
};
