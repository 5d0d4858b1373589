// The machine's own port source, which PortSource::instance() makes on first
// use. Chosen here, beside the sources it picks from, so that the interface
// needs none of them.
#include "portsource.h"

#include "extraportsource.h"
#include "scanlog.h"
#include "systemportsource.h"
#ifdef Q_OS_LINUX
#include "sysfsportsource.h"
#endif

#include <QDebug>

namespace {

std::shared_ptr<const PortSource> machineSource()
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

std::shared_ptr<const PortSource> PortSource::makeDefault()
{
    std::shared_ptr<const PortSource> machine = machineSource();
    const QString extra = qEnvironmentVariable(ExtraPortSource::kVariable);
    if (extra.trimmed().isEmpty())
        return machine;
    QStringList errors;
    QList<PortInfo> ports = ExtraPortSource::parse(extra, &errors);
    for (const QString &error : errors)
        qCWarning(lcScan).noquote() << error;
    for (const PortInfo &port : ports)
        qCInfo(lcScan).noquote() << QStringLiteral("%1: listing %2 (USB %3:%4) while it exists")
                                            .arg(QLatin1String(ExtraPortSource::kVariable),
                                                 port.portName)
                                            .arg(port.vendorIdentifier, 4, 16, QLatin1Char('0'))
                                            .arg(port.productIdentifier, 4, 16, QLatin1Char('0'));
    return std::make_shared<ExtraPortSource>(std::move(machine), std::move(ports));
}
