#pragma once

#include "portsource.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>

#include <functional>

// The machine's serial ports read straight from Linux's sysfs: the ports,
// names, device nodes and identifiers that QSerialPortInfo reports through
// libudev, at a small fraction of its cost. libudev resolves every path
// component of every tty device and of each of its ancestors with a file open
// of its own, thousands per pass; this lists two folders, follows one link
// per tty that has a parent device, and opens files only to read the
// identifiers of ports behind a USB or PCI device.
//
// Which ttys are ports is decided as QSerialPortInfo decides it: a tty with a
// parent device is a port, unless that device's driver is serial8250 and no
// UART answers behind it; a tty without a parent device is a port only if it
// is a Bluetooth (rfcomm0..255), tty0tty (tnt*) or USB gadget (ttyGS*) port.
class SysfsPortSource : public PortSource
{
public:
    enum class Uart {
        Present, // a UART answered
        Absent,  // no UART behind the device node, or no device node
        Unknown, // could not tell this time (no permission, busy); ask again
    };
    using UartProbe = std::function<Uart(const QString &deviceNode)>;

    // sysRoot and devRoot are where sysfs and the device nodes are mounted;
    // tests hand in a tree of their own, and a probe that plays the UART.
    explicit SysfsPortSource(const QString &sysRoot = QStringLiteral("/sys"),
                             const QString &devRoot = QStringLiteral("/dev"),
                             UartProbe probe = probeUart);

    QList<PortInfo> ports() const override;

    // Whether sysRoot has a tty class this source can read.
    bool isAvailable() const;

    // Opens the device node without waiting for a carrier and asks the
    // serial driver for the UART type, as QSerialPortInfo does.
    static Uart probeUart(const QString &deviceNode);

private:
    bool portFor(const QByteArray &devicePath, PortInfo *info) const;
    QByteArray parentDevice(const QByteArray &devicePath) const;
    bool uartPresent(const QByteArray &devicePath, const QString &deviceNode) const;
    void readIdentifiers(QByteArray device, PortInfo *info) const;

    QByteArray m_sysRoot;
    QString m_devRoot;
    UartProbe m_probe;
    // An 8250 port's UART is probed when the port is registered, at boot or
    // when its card appears, which gives it a sysfs path of its own; until
    // then it stays what it is. So one answer per device path holds for the
    // life of the process, and the device node is opened once, not every
    // second (each open also raises the modem lines of a real port).
    mutable QMutex m_uartMutex;
    mutable QHash<QByteArray, bool> m_uartPresent;
};
