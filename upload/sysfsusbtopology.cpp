/*
 * Finds the USB device that a serial port or block device hangs from by following its sysfs class
 * link and climbing the folders above. Both lookups share kernelName() and usbDeviceAbove(), so
 * their results can be compared as strings; an empty result means unknown and must not count as a
 * match.
 */
#include "sysfsusbtopology.h"

#include <QDir>
#include <QFileInfo>

SysfsUsbTopology::SysfsUsbTopology(const QString &sysRoot, const QString &devRoot)
    : m_sysRoot(QDir::cleanPath(sysRoot))
    , m_devRoot(QDir::cleanPath(devRoot))
{}

QString SysfsUsbTopology::kernelName(const QString &node) const
{
    const QString path = node.contains(QLatin1Char('/')) ? QDir::cleanPath(node)
                                                         : m_devRoot + QLatin1Char('/') + node;
    // A port may be named by a link to its node (an extra port, a by-id name).
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString resolved = canonical.isEmpty() ? path : canonical;
    // With devRoot "/dev", "/dev/ttyACM0" gives "ttyACM0" and "/dev/a/b" gives "a!b". A node that
    // does not exist keeps its unresolved path.
    QString name = resolved.startsWith(m_devRoot + QLatin1Char('/'))
                           ? resolved.mid(m_devRoot.size() + 1)
                           : QFileInfo(resolved).fileName();
    return name.replace(QLatin1Char('/'), QLatin1Char('!'));
}

QString SysfsUsbTopology::usbDeviceAbove(const QString &classEntry) const
{
    const QString devices = QFileInfo(m_sysRoot + QStringLiteral("/devices")).canonicalFilePath();
    const QString device = QFileInfo(classEntry).canonicalFilePath();
    if (devices.isEmpty() || !device.startsWith(devices + QLatin1Char('/')))
        return QString();
    // Starts at the parent and stops below "devices" itself. For ".../1-2/1-2:1.0/tty/ttyACM0" it
    // passes the interface folder and returns the path ending in "/1-2", relative to "devices".
    for (QString folder = QFileInfo(device).path(); folder.size() > devices.size();
         folder = QFileInfo(folder).path()) {
        if (QFileInfo::exists(folder + QStringLiteral("/idVendor")))
            return folder.mid(devices.size());
    }
    return QString();
}

QString SysfsUsbTopology::deviceOfPort(const QString &port) const
{
    if (port.isEmpty())
        return QString();
    return usbDeviceAbove(m_sysRoot + QStringLiteral("/class/tty/") + kernelName(port));
}

QString SysfsUsbTopology::deviceOfDrive(const QString &blockDevice) const
{
    if (blockDevice.isEmpty())
        return QString();
    return usbDeviceAbove(m_sysRoot + QStringLiteral("/class/block/") + kernelName(blockDevice));
}
