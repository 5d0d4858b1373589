#pragma once

#include "portsource.h"

// The machine's serial ports, as QSerialPortInfo enumerates them.
class SystemPortSource : public PortSource
{
public:
    QList<PortInfo> ports() const override;
};
