#pragma once

#include <QString>

// The serial ports that this agent's pages hold open, so that a second page
// asking for one learns that another page has it, not only that it failed.
// A Hold is a port's entry for as long as it lives.
class HeldPorts
{
public:
    class Hold
    {
    public:
        Hold() = default;
        explicit Hold(QString device);
        Hold(Hold &&other) noexcept;
        Hold &operator=(Hold &&other) noexcept;
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        ~Hold();

    private:
        QString m_device;
    };

    // The device a port name stands for: its canonical path, so that
    // "ttyACM0", "/dev/ttyACM0" and a link to it are one port.
    static QString deviceOf(const QString &portName);
    static bool isHeld(const QString &device);
};
