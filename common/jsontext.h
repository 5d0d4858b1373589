#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <optional>

// JSON from outside (pages, browsers) read into Qt's JSON types. Qt 5's
// parser drops the earlier value of a key given twice in one object without
// freeing it when that value is an object or an array, so a sender could
// make the agent grow with every message; such texts are refused here, on
// every Qt version, before Qt reads them. So are texts nested deeper than
// Qt reads, before anything is built for their levels.
class JsonText
{
public:
    // Objects and arrays inside one another: Qt's own parser stops there too.
    static constexpr int kMaxDepth = 1024;

    // The document, or nullopt with `error` set when `utf8` is not JSON, is
    // nested deeper than kMaxDepth, or an object in it that holds an object
    // or an array repeats a key.
    static std::optional<QJsonDocument> parse(const QByteArray &utf8, QString *error = nullptr);

    // True when `utf8` may hold an object or an array inside another: only
    // then can a repeated key leak, and only then is the text read twice.
    static bool mayNest(const QByteArray &utf8);
    // The first key repeated in one object, or a null text. nullopt with
    // `error` set when `utf8` is not JSON or is nested deeper than kMaxDepth.
    static std::optional<QString> repeatedKey(const QByteArray &utf8, QString *error);
};
