#pragma once

#include "portsource.h"

#include <QStringList>

#include <memory>

// Ports named in the environment, listed after the machine's own, so that a
// simulated board (a pseudo-terminal) shows in the port list as a board that
// is plugged in: the suite's browser tests and a developer trying a page
// against a simulator use it. The variable holds entries separated by ';',
// each an absolute device path, optionally followed by '=' and the USB
// identifiers the port claims as hexadecimal VID:PID, for example
// "/dev/pts/7=2341:0043" for an Uno. An entry is listed only while its path
// is a character device, so a simulator that ends leaves the list as an
// unplugged board does.
class ExtraPortSource : public PortSource
{
public:
    static constexpr char kVariable[] = "BOARDLINK_EXTRA_PORTS";

    ExtraPortSource(std::shared_ptr<const PortSource> base, QList<PortInfo> extra);

    QList<PortInfo> ports() const override;

    // The entries of `text`. A malformed entry is left out and its reason
    // appended to `errors`.
    static QList<PortInfo> parse(const QString &text, QStringList *errors);

private:
    std::shared_ptr<const PortSource> m_base;
    QList<PortInfo> m_extra;
};
