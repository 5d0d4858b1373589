// The login autostart switch on Windows: the setup program writes the agent's
// value under the user's Run key; turning the switch off removes it, on
// writes it again for the running program. No compile server runs on
// Windows, so there is only the agent's.
#include "autostartentry.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

namespace {

const QString kRunKey
        = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kValueName = QStringLiteral("boardlink");

} // namespace

QString AutostartEntry::overridePath(const QString &)
{
    return kRunKey + QLatin1Char('\\') + kValueName;
}

bool AutostartEntry::enabled() const
{
    return QSettings(kRunKey, QSettings::NativeFormat).contains(kValueName);
}

bool AutostartEntry::setEnabled(bool on, QString *error) const
{
    QSettings run(kRunKey, QSettings::NativeFormat);
    if (on)
        run.setValue(
                kValueName,
                QStringLiteral("\"%1\" --tray")
                        .arg(QDir::toNativeSeparators(QCoreApplication::applicationFilePath())));
    else
        run.remove(kValueName);
    run.sync();
    if (run.status() != QSettings::NoError || run.contains(kValueName) != on) {
        *error = QStringLiteral("cannot %1 %2")
                         .arg(on ? QStringLiteral("write") : QStringLiteral("remove"),
                              overridePath());
        return false;
    }
    return true;
}
