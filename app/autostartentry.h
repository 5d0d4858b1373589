#pragma once

#include <QString>

// The user's switch for the login autostart entry the package installs in
// the system's autostart folder: an entry of the same name in the user's own
// autostart folder with Hidden=true turns it off, as the freedesktop
// autostart rules say; removing that override turns it on again.
class AutostartEntry
{
public:
    static constexpr const char *kFileName = "boardlink-agent.desktop";

    // $XDG_CONFIG_HOME/autostart/boardlink-agent.desktop
    static QString overridePath();

    bool enabled() const;
    // False with the reason in `error` when the override cannot be written
    // or removed.
    bool setEnabled(bool on, QString *error) const;
};
