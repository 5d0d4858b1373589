#pragma once

#include "messagelog.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// The text messages both channels exchange with pages: one JSON object each,
// named by its "funcKey".
namespace ChannelMessage {

// The message's object, or nullopt: text that is not JSON is logged as
// "josn解析错误", through `log` when given; an object without "funcKey" (a
// top-level array counts as an empty object) is dropped without a word.
std::optional<QJsonObject> parse(const QString &text, MessageLog *log = nullptr);

// The indented UTF-8 form every message to a page is sent in.
QByteArray serialize(const QJsonObject &object);

// The text of the "serialData" message for `bytes` and `id`, the very bytes
// serialize() writes for that object, written directly: the message is sent
// for every read of a port, and the object would copy its Base64 text twice.
QByteArray serialData(const QByteArray &bytes, int id);

} // namespace ChannelMessage
