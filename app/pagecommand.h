#pragma once

#include "allowedorigins.h"

#include <QString>

class QCommandLineParser;
class Settings;

// --allow-page, --forget-page and --list-pages: the command line's way to
// change and show the pages allowed besides this machine's own. Each runs
// without a display, without the channels and without the instance lock:
// it changes the user's INI file, tells a running agent to read it again,
// prints what was done and ends.
class PageCommand
{
public:
    static void addOptions(QCommandLineParser &parser);
    static bool isRequested(const QCommandLineParser &parser);
    // The process's exit code. What was done goes to standard output, why
    // nothing was to standard error.
    static int run(const QCommandLineParser &parser, const Settings &settings);

    // "administrator (/etc/xdg/boardlink/agent.ini)", "user (...)" or "command line".
    static QString describe(const AllowedOrigins::Entry &entry);

private:
    static int list(const AllowedOrigins &allowed);
    static int allow(const QString &origin, AllowedOrigins &allowed, const Settings &settings);
    static int forget(const QString &origin, AllowedOrigins &allowed, const Settings &settings);
    // "the running agent (pid N) ..." once it has read the change, else that
    // the change waits for the next start.
    static QString tellRunningAgent(const Settings &settings, const QString &effect);
};
