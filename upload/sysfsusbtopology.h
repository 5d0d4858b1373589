#pragma once

#include "usbtopology.h"

// The USB devices of Linux's sysfs: a tty's and a block device's entries
// (class/tty/NAME, class/block/NAME) link to where the kernel keeps the
// device, below the USB device it belongs to (the nearest folder above with an
// idVendor; the interfaces between have none). Elsewhere, or without sysfs,
// nothing can be told.
class SysfsUsbTopology : public UsbTopology
{
public:
    // Tests hand in a tree of their own for sysRoot.
    explicit SysfsUsbTopology(const QString &sysRoot = QStringLiteral("/sys"),
                              const QString &devRoot = QStringLiteral("/dev"));

    QString deviceOfPort(const QString &port) const override;
    QString deviceOfDrive(const QString &blockDevice) const override;

private:
    // The kernel's name of a device node: its path below devRoot with "!"
    // for "/", as sysfs writes it.
    QString kernelName(const QString &node) const;
    QString usbDeviceAbove(const QString &classEntry) const;

    QString m_sysRoot;
    QString m_devRoot;
};
