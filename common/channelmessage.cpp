/*
 * Turns the text of a channel message into a JSON object and back, taking in only objects that
 * have a funcKey member.
 */
#include "channelmessage.h"

#include "commonlog.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

namespace ChannelMessage {

std::optional<QJsonObject> parse(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        qCDebug(lcCommon).noquote() << "josn解析错误";
        return std::nullopt;
    }
    // A top-level array gives an empty object here, which the funcKey test then turns away.
    const QJsonObject object = document.object();
    if (!object.contains(QStringLiteral("funcKey")))
        return std::nullopt;
    return object;
}

QByteArray serialize(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

} // namespace ChannelMessage
