#include "scannedports.h"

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
