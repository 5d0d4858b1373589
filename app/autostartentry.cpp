/*
 * Switches login autostart by writing or removing override files in the user's own autostart
 * folder. enabled() reads the agent's override, while setEnabled() applies the same choice to the
 * agent and then to the compile server. No state is held between calls: the files are the state.
 */
#include "autostartentry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

QString AutostartEntry::overridePath(const QString &fileName)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/") + fileName;
}

bool AutostartEntry::enabled() const
{
    const QString path = overridePath();
    // No override means that the system's entry applies, so a missing file reads as on.
    if (!QFileInfo::exists(path))
        return true;
    QSettings entry(path, QSettings::IniFormat);
    return entry.value(QStringLiteral("Desktop Entry/Hidden")).toString() != QLatin1String("true");
}

// The agent's file comes first; if it fails, the compile server's is left untouched. `error` must
// not be null, as a failure writes to it unchecked.
bool AutostartEntry::setEnabled(bool on, QString *error) const
{
    return setOverride(QLatin1String(kFileName), "boardlink-agent --tray", !on, error)
           && setOverride(QLatin1String(kCompileServerFileName), "compile-server", !on, error);
}

bool AutostartEntry::setOverride(const QString &fileName,
                                 const QByteArray &exec,
                                 bool hidden,
                                 QString *error)
{
    const QString path = overridePath(fileName);
    if (!hidden) {
        // Only the override stands between the user and the system's entry.
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            *error = QStringLiteral("cannot remove %1").arg(path);
            return false;
        }
        return true;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("cannot create the folder of %1").arg(path);
        return false;
    }
    // Written by hand: QSettings would quote and escape a desktop entry's keys.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    file.write("[Desktop Entry]\n"
               "Type=Application\n"
               "Name=boardlink\n"
               "Exec="
               + exec
               + "\n"
                 "Hidden=true\n");
    // QSaveFile puts the new content in place at commit(), so a failed write leaves an earlier
    // override as it was.
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}
