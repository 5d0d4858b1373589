#include "channelclient.h"

#include "channelmessage.h"

ChannelClient::~ChannelClient()
{
    // A channel's own destructor has normally done so already, in its order.
    deleteSocket();
}

void ChannelClient::setSocket(QWebSocket *socket)
{
    m_client = socket;
    connect(socket, &QWebSocket::textMessageReceived, this, &ChannelClient::processTextMessage);
}

void ChannelClient::socketDisconnected()
{
    if (m_client)
        m_client->deleteLater();
    m_client = nullptr;
}

void ChannelClient::deleteSocket()
{
    if (!m_client)
        return;
    // Nothing the socket says while it goes may reach a half-destroyed client.
    disconnect(m_client, nullptr, this, nullptr);
    delete m_client;
    m_client = nullptr;
}

void ChannelClient::sendJson(const QJsonObject &message)
{
    sendText(ChannelMessage::serialize(message));
}

void ChannelClient::sendText(const QByteArray &utf8)
{
    if (m_client)
        m_client->sendTextMessage(QString::fromUtf8(utf8));
}
