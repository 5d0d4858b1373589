#pragma once

#include "portsource.h"

#include <QList>

#include <optional>

// The ports the scanner's latest pass found. An enumeration of the machine's
// ports costs milliseconds; code that only asks whether a port exists reads
// this list instead, which is at most one scanner pass old. Safe from any thread.
class ScannedPorts
{
public:
    // The scanner's pass stores what it enumerated.
    static void store(const QList<PortInfo> &ports);
    // A stopped scanner's list goes stale; it is forgotten.
    static void clear();
    // The latest pass's ports; nothing before the first pass or after clear().
    static std::optional<QList<PortInfo>> latest();
    // The latest pass's ports, or one enumeration of the port source when
    // there is no pass to read.
    static QList<PortInfo> latestOrEnumerate();

    // The listed port a page's `portName` names, by its name in the list or
    // by any path to its device (a link, "/dev/../dev/ttyACM0"); nullopt
    // when the agent lists none (the scanner's ports, with those of
    // BOARDLINK_EXTRA_PORTS): a page opens only such a port, never any
    // terminal it can name. A port plugged in since the last pass is looked
    // for in one enumeration.
    static std::optional<PortInfo> listed(const QString &portName);
    // The listed port's device path as the list gives it (its name on
    // Windows), or an empty text.
    static QString listedLocation(const QString &portName);
    // The listed port's canonical device (HeldPorts::deviceOf), which every
    // name of one device shares, or an empty text.
    static QString listedDevice(const QString &portName);
    // Why `portName` cannot be opened for a page, for its reply's "detail";
    // empty when its device is listed.
    static QString unlistedReason(const QString &portName);
};
