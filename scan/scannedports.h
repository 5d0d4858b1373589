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
};
