/*
 * Turns a page's text into a JSON object and objects back into text. parse() lets through only an
 * object with a "funcKey", whatever its value; serialize() is the general writer. serialData()
 * puts one message together by hand, so its literals must change whenever the keys or the layout
 * serialize() gives do.
 */
#include "channelmessage.h"

#include "channellog.h"
#include "jsontext.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

namespace ChannelMessage {

std::optional<QJsonObject> parse(const QString &text, MessageLog *log)
{
    QString error;
    const QByteArray utf8 = text.toUtf8();
    const std::optional<QJsonDocument> document = JsonText::parse(utf8, &error);
    if (!document) {
        // Without a log each failure is written; with one, take() may merely count it along with
        // its size in UTF-8 bytes.
        if (!log || log->take(lcChannel, "josn解析错误", utf8.size())) {
            qCDebug(lcChannel).noquote() << "message refused:" << error;
            qCDebug(lcChannel).noquote() << "josn解析错误";
        }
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
    // Base64 gives 4 characters for each started group of 3 bytes: 4 bytes make (4 + 2) / 3 * 4 =
    // 8. The sum is exact, so the appends below never reallocate.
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
