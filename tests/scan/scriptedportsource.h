#pragma once

#include "portsource.h"

#include <QMutex>
#include <QMutexLocker>

// A port list that a test changes at will, as if boards were plugged in.
class ScriptedPortSource : public PortSource
{
public:
    ScriptedPortSource() = default;
    explicit ScriptedPortSource(QList<PortInfo> ports)
        : m_ports(std::move(ports))
    {}

    QList<PortInfo> ports() const override
    {
        QMutexLocker lock(&m_mutex);
        return m_ports;
    }
    void setPorts(const QList<PortInfo> &ports)
    {
        QMutexLocker lock(&m_mutex);
        m_ports = ports;
    }

private:
    mutable QMutex m_mutex;
    QList<PortInfo> m_ports;
};
