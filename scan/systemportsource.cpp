#include "systemportsource.h"

#include <QSerialPort>
#include <QSerialPortInfo>

QList<PortInfo> SystemPortSource::ports() const
{
    QList<PortInfo> result;
    const auto available = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : available) {
        // The port name comes from an unopened port object, as the port list
        // has always shown it; the port is never opened here.
        QSerialPort port;
        port.setPort(info);
        PortInfo entry;
        entry.portName = port.portName();
        entry.systemLocation = info.systemLocation();
        entry.vendorIdentifier = info.hasVendorIdentifier() ? info.vendorIdentifier() : 0;
        entry.productIdentifier = info.hasProductIdentifier() ? info.productIdentifier() : 0;
        result.append(entry);
    }
    return result;
}
