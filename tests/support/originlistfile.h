#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

// The allow-origin list of an agent's INI file, as the tests write and read it.
class OriginListFile
{
public:
    // Writes `origins` as the list of `file` (made with its folders), next to `other` keys.
    static void
    write(const QString &file, const QStringList &origins, const QVariantMap &other = {});
    // The list in `file`; empty when it has none.
    static QStringList read(const QString &file);
};
