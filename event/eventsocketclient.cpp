#include "eventsocketclient.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

eventSocketClient::eventSocketClient()
{
    m_client = nullptr;
}

eventSocketClient::~eventSocketClient()
{
    qDebug("~eventSocketClient");
    delete m_client;
    m_client = nullptr;
}

void eventSocketClient::setSocket(QWebSocket *socket)
{
    m_client = socket;
    connect(socket, &QWebSocket::textMessageReceived, this, &eventSocketClient::processTextMessage);
}

void eventSocketClient::socketDisconnected()
{
    if (m_client)
        m_client->deleteLater();
    m_client = nullptr;
}

void eventSocketClient::processTextMessage(QString message)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qDebug().noquote() << "josn解析错误";
        return;
    }
    const QJsonObject object = document.object();
    if (!object.contains(QStringLiteral("funcKey")))
        return;
    if (object.value(QStringLiteral("funcKey")).toString() != QLatin1String("burnToboard")) {
        qDebug().noquote() << "不需要的json数据";
        return;
    }
    handleBurnCommand(object);
}

void eventSocketClient::handleBurnCommand(const QJsonObject &command)
{
    Q_UNUSED(command)
}
