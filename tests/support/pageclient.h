#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>

// A stand-in for a web page: a real WebSocket client that records every
// text message it receives, parsed as a JSON object.
class PageClient : public QObject
{
    Q_OBJECT
public:
    explicit PageClient(const QString &origin = QString(), QObject *parent = nullptr);

    // Connects and waits up to `timeoutMs` for the handshake; false if it failed.
    bool open(const QUrl &url, int timeoutMs = 10000);
    void sendJson(const QJsonObject &object);
    void sendText(const QString &text);
    // Sends `command` and waits up to `timeoutMs` for the first new message
    // with the same "funcKey", its reply; an empty object if none came.
    QJsonObject request(const QJsonObject &command, int timeoutMs = 20000);

    QWebSocket &socket() { return m_socket; }
    const QList<QJsonObject> &messages() const { return m_messages; }
    const QStringList &texts() const { return m_texts; }
    QList<QJsonObject> messagesWithKey(const QString &funcKey) const;
    int binaryCount() const { return m_binaryCount; }
    // The binary messages received, in order.
    const QList<QByteArray> &binaryMessages() const { return m_binaryMessages; }
    void clear()
    {
        m_messages.clear();
        m_texts.clear();
        m_binaryMessages.clear();
    }

private:
    QWebSocket m_socket;
    QList<QJsonObject> m_messages;
    QStringList m_texts;
    int m_binaryCount = 0;
    QList<QByteArray> m_binaryMessages;
};

// ws://127.0.0.1:<port>
QUrl loopbackUrl(quint16 port);
