#pragma once

#include <QString>

class AllowedOrigins;
class Settings;

// What the log says after a refused page besides the refusal itself: the
// command that allows it where nobody can be asked, or why it is never
// asked about.
class RefusalAdvice
{
public:
    // Empty when there is nothing to add: the page will be asked about
    // (`canAsk`), or is this machine's own.
    static QString lineFor(const QString &origin,
                           const Settings &settings,
                           const AllowedOrigins &allowed,
                           bool canAsk);
    // Logs lineFor(), if any.
    static void report(const QString &origin,
                       const Settings &settings,
                       const AllowedOrigins &allowed,
                       bool canAsk);
    // The command that allows `origin` for the agent these settings run,
    // e.g. "boardlink-agent --allow-page https://ide.example".
    static QString
    allowCommand(const QString &origin, const Settings &settings, const AllowedOrigins &allowed);
};
