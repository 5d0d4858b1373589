#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

// A sysfs tree as the kernel lays out micro:bits on a USB bus: each board a
// USB device (with idVendor) whose interfaces hold its serial port's tty and
// its drive's block device, with the class/tty and class/block links to them,
// besides a port and a disk that no USB device holds.
class SysfsFixture
{
public:
    SysfsFixture()
    {
        add(QStringLiteral("devices/platform/serial8250/tty/ttyS0"), QStringLiteral("tty"));
        add(QStringLiteral("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/"
                           "sda"),
            QStringLiteral("block"));
        add(QStringLiteral("devices/virtual/block/loop0"), QStringLiteral("block"));
        file(QStringLiteral("devices/pci0000:00/0000:00:14.0/usb1/idVendor"), "1d6b\n");
    }

    QString root() const { return m_dir.path(); }

    // A micro:bit at `usb` below the root hub ("1-2", or "1-1/1-1.3" behind
    // a hub): its tty (a kernel name such as "ttyACM0" or "pts!3") and its
    // block device (none when empty), with a partition when `partition`.
    void addBoard(const QString &usb,
                  const QString &tty,
                  const QString &block,
                  const QString &partition = QString())
    {
        const QString device = QStringLiteral("devices/pci0000:00/0000:00:14.0/usb1/") + usb;
        const QString name = usb.section(QLatin1Char('/'), -1);
        file(device + QStringLiteral("/idVendor"), "0d28\n");
        file(device + QStringLiteral("/idProduct"), "0204\n");
        for (const QString &hub : usbAncestors(usb))
            file(QStringLiteral("devices/pci0000:00/0000:00:14.0/usb1/") + hub
                         + QStringLiteral("/idVendor"),
                 "05e3\n");
        add(device + QLatin1Char('/') + name + QStringLiteral(":1.1/tty/") + tty,
            QStringLiteral("tty"));
        if (block.isEmpty())
            return;
        const QString disk = device + QLatin1Char('/') + name
                             + QStringLiteral(":1.0/host3/target3:0:0/3:0:0:0/block/") + block;
        add(disk, QStringLiteral("block"));
        if (!partition.isEmpty())
            add(disk + QLatin1Char('/') + partition, QStringLiteral("block"));
    }

private:
    static QStringList usbAncestors(const QString &usb)
    {
        QStringList hubs;
        const QStringList parts = usb.split(QLatin1Char('/'));
        for (int i = 1; i < parts.size(); ++i)
            hubs.append(QStringList(parts.mid(0, i)).join(QLatin1Char('/')));
        return hubs;
    }

    void file(const QString &path, const QByteArray &content)
    {
        QDir(m_dir.path()).mkpath(QFileInfo(m_dir.filePath(path)).path());
        QFile out(m_dir.filePath(path));
        if (out.open(QIODevice::WriteOnly))
            out.write(content);
    }

    // The device's folder, and its class entry as the kernel links it.
    void add(const QString &devicePath, const QString &classFolder)
    {
        QDir(m_dir.path()).mkpath(devicePath);
        file(devicePath + QStringLiteral("/uevent"), "");
        const QString name = devicePath.section(QLatin1Char('/'), -1);
        QDir(m_dir.path()).mkpath(QStringLiteral("class/") + classFolder);
        QFile::link(
                QStringLiteral("../../") + devicePath,
                m_dir.filePath(QStringLiteral("class/") + classFolder + QLatin1Char('/') + name));
    }

    QTemporaryDir m_dir;
};
