#include "sysfsportsource.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace {

const QByteArray kDevices = QByteArrayLiteral("/devices");
const QByteArray kVirtualTty = QByteArrayLiteral("/devices/virtual/tty");

QByteArray directoryOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash > 0 ? path.left(slash) : QByteArray();
}

QByteArray baseName(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

QByteArray readLink(const QByteArray &path)
{
    char target[PATH_MAX];
    const ssize_t size = ::readlink(path.constData(), target, sizeof target);
    return size > 0 && size < ssize_t(sizeof target) ? QByteArray(target, int(size)) : QByteArray();
}

// The names in a folder whose entries are of the given type (or of a type
// the file system does not tell).
std::vector<QByteArray> directoryNames(const QByteArray &path, unsigned char type)
{
    std::vector<QByteArray> names;
    DIR *dir = ::opendir(path.constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        if ((entry->d_type == type || entry->d_type == DT_UNKNOWN)
            && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

enum class Hex { Missing, Bad, Read };

// An identifier file such as idVendor ("2341\n") or a PCI vendor ("0x8086\n"),
// parsed as QSerialPortInfo parses the identifiers udev hands it.
Hex readHex(const QByteArray &path, quint16 *value)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Hex::Missing;
    char text[32];
    ssize_t size;
    do {
        size = ::read(fd, text, sizeof text);
    } while (size < 0 && errno == EINTR);
    ::close(fd);
    if (size <= 0)
        return Hex::Bad;
    bool ok = false;
    const int parsed = QByteArray(text, int(size)).trimmed().toInt(&ok, 16);
    if (!ok)
        return Hex::Bad;
    *value = quint16(parsed);
    return Hex::Read;
}

// Ports that have no parent device and are still serial ports.
bool isParentlessPort(const QString &name)
{
    if (name.startsWith(QLatin1String("rfcomm"))) {
        bool ok = false;
        const int number = name.mid(6).toInt(&ok);
        return ok && number >= 0 && number <= 255;
    }
    return name.startsWith(QLatin1String("tnt")) || name.startsWith(QLatin1String("ttyGS"));
}

} // namespace

SysfsPortSource::SysfsPortSource(const QString &sysRoot, const QString &devRoot, UartProbe probe)
    : m_sysRoot(QFile::encodeName(QDir::cleanPath(sysRoot)))
    , m_devRoot(QDir::cleanPath(devRoot))
    , m_probe(std::move(probe))
{}

bool SysfsPortSource::isAvailable() const
{
    return ::access((m_sysRoot + "/class/tty").constData(), R_OK | X_OK) == 0;
}

QList<PortInfo> SysfsPortSource::ports() const
{
    const std::vector<QByteArray> ttys = directoryNames(m_sysRoot + "/class/tty", DT_LNK);
    // Most ttys are virtual consoles and the like, without a parent device:
    // one listing of their folder spares a link lookup for each of them.
    std::vector<QByteArray> parentless = directoryNames(m_sysRoot + kVirtualTty, DT_DIR);
    std::sort(parentless.begin(), parentless.end());

    std::vector<std::pair<QByteArray, PortInfo>> found;
    for (const QByteArray &tty : ttys) {
        QByteArray devicePath;
        if (std::binary_search(parentless.cbegin(), parentless.cend(), tty)) {
            devicePath = kVirtualTty + '/' + tty;
        } else {
            // The kernel's links are relative ("../../devices/..."); the
            // device's path inside sysfs is what libudev calls its devpath.
            const QByteArray target = readLink(m_sysRoot + "/class/tty/" + tty);
            if (target.isEmpty())
                continue; // gone since the listing
            devicePath = QFile::encodeName(
                    QDir::cleanPath(QStringLiteral("/class/tty/") + QFile::decodeName(target)));
            if (!devicePath.startsWith(kDevices + '/'))
                continue;
        }
        PortInfo info;
        if (portFor(devicePath, &info))
            found.emplace_back(devicePath, std::move(info));
    }

    // libudev hands the devices over sorted by their path.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        return a.first < b.first;
    });
    QList<PortInfo> result;
    result.reserve(int(found.size()));
    for (auto &port : found)
        result.append(std::move(port.second));
    return result;
}

bool SysfsPortSource::portFor(const QByteArray &devicePath, PortInfo *info) const
{
    // The kernel writes "/" in a device name as "!" in sysfs, and the device
    // node is the name under the device root.
    info->portName
            = QFile::decodeName(baseName(devicePath)).replace(QLatin1Char('!'), QLatin1Char('/'));
    info->systemLocation = m_devRoot + QLatin1Char('/') + info->portName;

    const QByteArray parent = parentDevice(devicePath);
    if (parent.isEmpty())
        return isParentlessPort(info->portName);
    const QByteArray driver = baseName(readLink(m_sysRoot + parent + "/driver"));
    if (driver == "serial8250" && !uartPresent(devicePath, info->systemLocation))
        return false;
    readIdentifiers(parent, info);
    return true;
}

// The nearest ancestor that is a device, that is has a uevent file, as
// libudev finds a device's parent.
QByteArray SysfsPortSource::parentDevice(const QByteArray &devicePath) const
{
    // ttys without a parent live in /devices/virtual/tty/, and neither of
    // those folders is a device: nothing to look up.
    if (directoryOf(devicePath) == kVirtualTty)
        return QByteArray();
    for (QByteArray path = directoryOf(devicePath); path.size() > kDevices.size();
         path = directoryOf(path)) {
        if (::access((m_sysRoot + path + "/uevent").constData(), F_OK) == 0)
            return path;
    }
    return QByteArray();
}

bool SysfsPortSource::uartPresent(const QByteArray &devicePath, const QString &deviceNode) const
{
    {
        QMutexLocker lock(&m_uartMutex);
        const auto known = m_uartPresent.constFind(devicePath);
        if (known != m_uartPresent.cend())
            return *known;
    }
    const Uart uart = m_probe ? m_probe(deviceNode) : Uart::Unknown;
    if (uart == Uart::Unknown)
        return false; // not listed this pass, as QSerialPortInfo would not list it
    QMutexLocker lock(&m_uartMutex);
    m_uartPresent.insert(devicePath, uart == Uart::Present);
    return uart == Uart::Present;
}

// The identifiers udev gives a serial port: those of the nearest USB device
// above it, or else those of the nearest PCI device (a serial card).
void SysfsPortSource::readIdentifiers(QByteArray device, PortInfo *info) const
{
    for (; device.size() > kDevices.size(); device = directoryOf(device)) {
        const QByteArray path = m_sysRoot + device;
        const QByteArray subsystem = baseName(readLink(path + "/subsystem"));
        if (subsystem == "usb") {
            // USB interfaces share the subsystem but carry no idVendor.
            if (readHex(path + "/idVendor", &info->vendorIdentifier) == Hex::Missing)
                continue;
            readHex(path + "/idProduct", &info->productIdentifier);
            return;
        }
        if (subsystem == "pci") {
            readHex(path + "/vendor", &info->vendorIdentifier);
            readHex(path + "/device", &info->productIdentifier);
            return;
        }
    }
}

SysfsPortSource::Uart SysfsPortSource::probeUart(const QString &deviceNode)
{
    int fd;
    do {
        fd = ::open(QFile::encodeName(deviceNode).constData(),
                    O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // No node, or a port without hardware: lasting answers. Anything else
        // (no permission, busy) may change, so it is asked again next pass.
        return errno == ENOENT || errno == ENXIO || errno == ENODEV || errno == EIO ? Uart::Absent
                                                                                    : Uart::Unknown;
    }
    serial_struct serial{};
    const int result = ::ioctl(fd, TIOCGSERIAL, &serial);
    ::close(fd);
    return result == 0 && serial.type != PORT_UNKNOWN ? Uart::Present : Uart::Absent;
}
