#include "scannedports.h"

#include "heldports.h"
#include "portname.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex s_mutex;
std::optional<QList<PortInfo>> s_ports;
} // namespace

void ScannedPorts::store(const QList<PortInfo> &ports)
{
    QMutexLocker lock(&s_mutex);
    s_ports = ports;
}

void ScannedPorts::clear()
{
    QMutexLocker lock(&s_mutex);
    s_ports.reset();
}

std::optional<QList<PortInfo>> ScannedPorts::latest()
{
    QMutexLocker lock(&s_mutex);
    return s_ports;
}

QList<PortInfo> ScannedPorts::latestOrEnumerate()
{
    if (std::optional<QList<PortInfo>> ports = latest())
        return *ports;
    return PortSource::instance()->ports();
}

namespace {

// Where the port is, as a device path (a name on Windows).
QString locationOf(const PortInfo &port)
{
#ifdef Q_OS_WIN
    return port.portName; // COM3, where the location is \\.\COM3
#else
    return port.systemLocation.isEmpty() ? port.portName : port.systemLocation;
#endif
}

std::optional<PortInfo>
find(const QList<PortInfo> &ports, const QString &portName, const QString &device)
{
    for (const PortInfo &port : ports) {
        if (port.portName == portName || HeldPorts::deviceOf(locationOf(port)) == device)
            return port;
    }
    return std::nullopt;
}

} // namespace

std::optional<PortInfo> ScannedPorts::listed(const QString &portName)
{
    if (portName.isEmpty() || !PortName::isAcceptable(portName))
        return std::nullopt;
    const QString device = HeldPorts::deviceOf(portName);
    if (const std::optional<QList<PortInfo>> pass = latest()) {
        if (std::optional<PortInfo> port = find(*pass, portName, device))
            return port;
    }
    return find(PortSource::instance()->ports(), portName, device);
}

QString ScannedPorts::listedLocation(const QString &portName)
{
    const std::optional<PortInfo> port = listed(portName);
    return port ? locationOf(*port) : QString();
}

QString ScannedPorts::listedDevice(const QString &portName)
{
    const std::optional<PortInfo> port = listed(portName);
    return port ? HeldPorts::deviceOf(locationOf(*port)) : QString();
}

QString ScannedPorts::unlistedReason(const QString &portName)
{
    const QString refused = PortName::refusal(portName);
    if (!refused.isEmpty())
        return refused;
    if (!listedDevice(portName).isEmpty())
        return QString();
    if (!QFileInfo::exists(HeldPorts::deviceOf(portName)))
        return QStringLiteral("no such device: %1; is the board plugged in?").arg(portName);
    return QStringLiteral("%1 is not in this agent's port list: a page may open only the serial "
                          "ports the agent lists")
            .arg(portName);
}
