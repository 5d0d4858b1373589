#pragma once

#include "replaceable.h"

#include <QString>

#include <memory>

// Which USB device a serial port or a drive belongs to. A micro:bit is one
// USB device with both a serial port and a drive: the device they share tells
// which drive is the board's behind a port. instance() is the machine's own
// unless a test installs its own.
class UsbTopology : public Replaceable<UsbTopology>
{
public:
    virtual ~UsbTopology() = default;
    // The USB device behind the serial port `port` ("ttyACM0", "/dev/ttyACM0"),
    // as a text that names it uniquely; empty when it cannot be told.
    virtual QString deviceOfPort(const QString &port) const = 0;
    // The same for the block device a drive is mounted from ("/dev/sdb").
    virtual QString deviceOfDrive(const QString &blockDevice) const = 0;

    static std::shared_ptr<const UsbTopology> makeDefault();
};
