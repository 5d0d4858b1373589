/*
 * Builds the JSON objects that open and close a serial port; `baud` is a QJsonValue, so it can be
 * a text or null as well as a number.
 */
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The passthrough channel's commands as a page sends them.
inline QJsonObject
openCommand(const QString &port, const QString &type, const QJsonValue &baud, int id)
{
    return {{"funcKey", "openSerial"},
            {"port", port},
            {"portType", type},
            {"baudRate", baud},
            {"id", id}};
}

inline QJsonObject closeCommand(const QString &port, const QString &type, int id)
{
    return {{"funcKey", "closeSerial"}, {"port", port}, {"portType", type}, {"id", id}};
}
