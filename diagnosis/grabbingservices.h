#pragma once

#include <QString>

// The services that take new serial devices before a user's program can:
// ModemManager opens every new ttyACM/ttyUSB for seconds to ask it AT
// commands, and brltty claims CH340/CH341 adapters as braille displays (their
// tty goes away). Found by their command names among the running processes.
class GrabbingServices
{
public:
    struct Service
    {
        qint64 pid = 0; // 0: not running
        bool running() const { return pid != 0; }
    };

    static constexpr const char *ModemManagerName = "ModemManager";
    static constexpr const char *BrlttyName = "brltty";

    // Looks through the running processes once.
    explicit GrabbingServices(const QString &procRoot = QStringLiteral("/proc"));

    Service modemManager() const { return m_modemManager; }
    Service brltty() const { return m_brltty; }

private:
    Service m_modemManager;
    Service m_brltty;
};
