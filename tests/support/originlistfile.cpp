/*
 * Keeps the allow-origin list in an INI file through QSettings, which does the quoting and list
 * format in both directions.
 */
#include "originlistfile.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

void OriginListFile::write(const QString &file,
                           const QStringList &origins,
                           const QVariantMap &other)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSettings ini(file, QSettings::IniFormat);
    ini.setValue(QStringLiteral("allow-origin"), origins);
    // Written after the list, so an allow-origin key in `other` would replace it.
    for (auto it = other.cbegin(); it != other.cend(); ++it)
        ini.setValue(it.key(), it.value());
}

QStringList OriginListFile::read(const QString &file)
{
    const QVariant value
            = QSettings(file, QSettings::IniFormat).value(QStringLiteral("allow-origin"));
    // Without this, a missing key would come back as a list of one empty text.
    if (!value.isValid())
        return {};
    // One value comes back as a text, several as a list.
    return value.userType() == QMetaType::QStringList ? value.toStringList()
                                                      : QStringList{value.toString()};
}
