#include "portsource.h"

#include "systemportsource.h"
#ifdef Q_OS_LINUX
#include "sysfsportsource.h"
#endif

std::shared_ptr<const PortSource> PortSource::makeDefault()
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
