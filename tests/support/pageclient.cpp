/*
 * Drives a QWebSocket for a test and stores what it receives. The handlers set up in the
 * constructor append to the lists that messagesWithKey() and request() search. They run only while
 * events are processed, which open() and request() do as they wait.
 */
#include "pageclient.h"

#include <QTest>

#include <QJsonDocument>
#include <QSignalSpy>

PageClient::PageClient(const QString &origin, QObject *parent)
    : QObject(parent)
    , m_socket(origin)
{
    // Text that is not a JSON object is stored as an empty object, so both lists keep the same
    // indexes.
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        m_texts.append(text);
        m_messages.append(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &data) {
        ++m_binaryCount;
        m_binaryMessages.append(data);
    });
}

bool PageClient::open(const QUrl &url, int timeoutMs)
{
    // The spies exist before the socket opens, so neither signal can be missed.
    QSignalSpy connected(&m_socket, &QWebSocket::connected);
    QSignalSpy disconnected(&m_socket, &QWebSocket::disconnected);
    m_socket.open(url);
    // The short steps let a refused connection end the loop soon, as connected.wait() does not
    // wake for disconnected.
    for (int waited = 0; waited < timeoutMs && connected.isEmpty() && disconnected.isEmpty();
         waited += 20)
        connected.wait(20);
    return !connected.isEmpty();
}

void PageClient::sendJson(const QJsonObject &object)
{
    sendText(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void PageClient::sendText(const QString &text)
{
    m_socket.sendTextMessage(text);
}

QList<QJsonObject> PageClient::messagesWithKey(const QString &funcKey) const
{
    QList<QJsonObject> result;
    for (const QJsonObject &message : m_messages) {
        if (message.value(QStringLiteral("funcKey")).toString() == funcKey)
            result.append(message);
    }
    return result;
}

QUrl loopbackUrl(quint16 port)
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port));
}

QJsonObject PageClient::request(const QJsonObject &command, int timeoutMs)
{
    const QString funcKey = command.value("funcKey").toString();
    // Replies are matched by funcKey alone: with two such messages already stored, the reply is
    // the one at index 2.
    const int before = messagesWithKey(funcKey).size();
    sendJson(command);
    if (!QTest::qWaitFor([&] { return messagesWithKey(funcKey).size() > before; }, timeoutMs))
        return {};
    return messagesWithKey(funcKey).at(before);
}
