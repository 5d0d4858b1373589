#include "portsource.h"

#include "systemportsource.h"
#ifdef Q_OS_LINUX
#include "sysfsportsource.h"
#endif

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex s_mutex;
std::shared_ptr<const PortSource> s_source;

std::shared_ptr<const PortSource> systemSource()
{
#ifdef Q_OS_LINUX
    // The same ports as QSerialPortInfo for a fraction of its file opens; Qt
    // remains the source where sysfs cannot be read.
    auto sysfs = std::make_shared<SysfsPortSource>();
    if (sysfs->isAvailable())
        return sysfs;
#endif
    return std::make_shared<SystemPortSource>();
}
} // namespace

std::shared_ptr<const PortSource> PortSource::instance()
{
    QMutexLocker lock(&s_mutex);
    if (!s_source)
        s_source = systemSource();
    return s_source;
}

void PortSource::setInstance(std::shared_ptr<const PortSource> source)
{
    QMutexLocker lock(&s_mutex);
    s_source = std::move(source);
}
