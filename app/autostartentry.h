#pragma once

#include <QString>

// The user's switch for the login autostart entries the package installs in
// the system's autostart folder (the agent in the tray, and the compile
// server its uploads need): an entry of the same name in the user's own
// autostart folder with Hidden=true turns one off, as the freedesktop
// autostart rules say; removing that override turns it on again. The switch
// is the agent's entry; the compile server's follows it. On Windows the
// switch is the agent's value under the user's Run key.
class AutostartEntry
{
public:
    static constexpr const char *kFileName = "boardlink-agent.desktop";
    static constexpr const char *kCompileServerFileName = "boardlink-compile-server.desktop";

    // $XDG_CONFIG_HOME/autostart/<fileName>
    static QString overridePath(const QString &fileName = QLatin1String(kFileName));

    bool enabled() const;
    // False with the reason in `error` when an override cannot be written
    // or removed.
    bool setEnabled(bool on, QString *error) const;

private:
    static bool
    setOverride(const QString &fileName, const QByteArray &exec, bool hidden, QString *error);
};
