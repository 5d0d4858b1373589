#pragma once

#include "portsource.h"

// A fixed port list in place of the machine's.
class ScriptedPortSource : public PortSource
{
public:
    explicit ScriptedPortSource(QList<PortInfo> ports)
        : m_ports(std::move(ports))
    {}
    QList<PortInfo> ports() const override { return m_ports; }

private:
    QList<PortInfo> m_ports;
};
