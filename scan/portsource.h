#pragma once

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

// Where the agent learns which serial ports exist. The process-wide source
// is the system's unless a test installs its own; it is read from several
// threads, so it is handed out as a shared pointer under a lock.
class PortSource
{
public:
    virtual ~PortSource() = default;
    virtual QList<PortInfo> ports() const = 0;

    static std::shared_ptr<const PortSource> instance();
    // nullptr restores the system's source.
    static void setInstance(std::shared_ptr<const PortSource> source);
};
