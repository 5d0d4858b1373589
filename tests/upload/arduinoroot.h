#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A temporary Arduino installation root whose hardware/tools/avr holds
// either a stand-in avrdude, a shell script that records its arguments and
// does what the root's "mode" file says, or links to the system's avrdude.
class ArduinoRoot
{
public:
    enum Kind { StandIn, SystemAvrdude };
    explicit ArduinoRoot(Kind kind = StandIn);

    bool isValid() const { return m_valid; }
    QString path() const { return m_dir.path(); }
    QString toolPath() const;
    QString configPath() const;

    // "0", "1" (exit codes), "sleep" (runs until killed), "chatter" (prints
    // to both channels, exits 0), "refused" (says why on stderr, exits 1),
    // "flood" (100 KiB of output, then its reason, exits 1), "segv" (dies by
    // a signal). Modes that print avrdude's own words for a failure and exit
    // 1: "silent" and "silent6" (no bootloader answers; 7.1's and 6.3's
    // form), "sketch" (a sketch's text comes back), "noise" (a bootloader at
    // another speed), "signature" and "signature6" (another chip), "busy" and
    // "denied" (the port cannot be opened), "vanish" (removes the -P path
    // during the write, as an unplugged board's node goes).
    void setMode(const QString &mode);
    void removeTool();
    // The argument vector of the latest call, and the pid of every call.
    QStringList lastArguments() const;
    QList<qint64> calls() const;

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};
