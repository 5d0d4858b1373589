#pragma once

#include "replaceable.h"

#include <QList>
#include <QString>

#include <memory>

// One serial port as the machine reports it.
struct PortInfo
{
    QString portName;              // e.g. "ttyUSB0" or "COM3"
    QString systemLocation;        // e.g. "/dev/ttyUSB0"; may equal portName
    quint16 vendorIdentifier = 0;  // 0 when the port reports none
    quint16 productIdentifier = 0; // 0 when the port reports none
};

// Where the agent learns which serial ports exist: instance() is the
// system's source unless a test installs its own.
class PortSource : public Replaceable<PortSource>
{
public:
    virtual ~PortSource() = default;
    virtual QList<PortInfo> ports() const = 0;

    static std::shared_ptr<const PortSource> makeDefault();
};
