#include "channelmessage.h"

#include "channellog.h"
#include "jsontext.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

namespace ChannelMessage {

std::optional<QJsonObject> parse(const QString &text)
{
    QString error;
    const std::optional<QJsonDocument> document = JsonText::parse(text.toUtf8(), &error);
    if (!document) {
        qCDebug(lcChannel).noquote() << "message refused:" << error;
        qCDebug(lcChannel).noquote() << "josn解析错误";
        return std::nullopt;
    }
    const QJsonObject object = document->object();
    if (!object.contains(QStringLiteral("funcKey")))
        return std::nullopt;
    return object;
}

QByteArray serialize(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

QByteArray serialData(const QByteArray &bytes, int id)
{
    // The keys in the order the JSON writer sorts them; Base64 and a number
    // need no escaping.
    static const QByteArray head
            = QByteArrayLiteral("{\n    \"funcKey\": \"serialData\",\n    \"id\": ");
    static const QByteArray middle = QByteArrayLiteral(",\n    \"message\": \"");
    static const QByteArray tail = QByteArrayLiteral("\"\n}\n");
    const QByteArray number = QByteArray::number(id);
    QByteArray text;
    text.reserve(head.size() + number.size() + middle.size() + (bytes.size() + 2) / 3 * 4
                 + tail.size());
    text += head;
    text += number;
    text += middle;
    text += bytes.toBase64();
    text += tail;
    return text;
}

} // namespace ChannelMessage
