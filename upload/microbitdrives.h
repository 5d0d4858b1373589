#pragma once

#include "volumesource.h"

#include <QList>
#include <QString>

#include <optional>

class UsbTopology;

// Which "MICROBIT" drive belongs to the micro:bit behind a serial port. Each
// board is one USB device with a port and a drive, so the drive whose block
// device sits under the port's USB device is the board's. Where that cannot be
// told (no sysfs, a drive or port whose device is not found), the first drive
// in the platform's order is the one, as it always was, unless every drive is
// known to be another board's.
class MicrobitDrives
{
public:
    struct Choice
    {
        std::optional<VolumeInfo> drive;
        // Told by the USB device the drive and the port share.
        bool matched = false;
        // Said to the page: why the drive is the first one although several
        // are mounted, or why there is none although some are.
        QString note;
    };

    // From the machine's volumes and USB devices (never the main thread:
    // listing the volumes can hang on a network mount).
    static Choice forPort(const QString &port);
    static Choice
    choose(const QString &port, const QList<VolumeInfo> &volumes, const UsbTopology &topology);
};
