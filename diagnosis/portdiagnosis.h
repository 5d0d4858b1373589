#pragma once

#include "deviceaccess.h"
#include "finding.h"
#include "grabbingservices.h"
#include "identity.h"
#include "portholders.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the machine says about one serial port, and the causes it shows, each
// with its fix: gone, no permission (and which fix: the group, a new login,
// the uaccess rule), held by another program or by this agent, grabbed by
// ModemManager or brltty. Safe on any thread; it only reads /proc, the device
// node and the udev rule files, and opens nothing.
class PortDiagnosis
{
public:
    // Where the facts come from; tests hand in their own.
    struct Environment
    {
        QString procRoot = QStringLiteral("/proc");
        QStringList ruleFolders;          // empty: udev's own folders
        std::optional<Identity> identity; // this process's user unless set
    };

    struct Report
    {
        QString device;     // as named, e.g. "/dev/ttyUSB0"; a bare name is one in /dev
        QString kernelName; // "ttyUSB0"
        quint16 vendor = 0; // the USB identifiers when the caller knows them
        quint16 product = 0;
        Identity who;
        bool exists = false;
        DeviceAccess access;
        PortHolders::Result holders;
        QString uaccessRule; // the rule file that tags this device for uaccess
        GrabbingServices::Service modemManager;
        GrabbingServices::Service brltty;
        QString brlttyRule; // the brltty rule file that claims this device
    };

    PortDiagnosis();
    explicit PortDiagnosis(Environment environment);

    Report examine(const QString &device, quint16 vendor = 0, quint16 product = 0) const;

    // Each gives the cause its part of the report shows, or an empty finding.
    // The device node is gone: brltty's claim when it makes sense, else gone.
    static Finding gone(const Report &report);
    // The port a page named is not on this computer at all (before any
    // upload began): brltty's claim when it makes sense, else missing.
    static Finding missing(const Report &report);
    static Finding permission(const Report &report);
    // Another program, ModemManager, or this agent has the device open.
    static Finding holder(const Report &report);
    // ModemManager runs and the device is one it probes; brltty's rule claims
    // the device. Possible causes rather than seen ones.
    static Finding services(const Report &report);
    // The first of gone, permission and holder: why an open fails.
    static Finding openFailure(const Report &report);
    // All of them, for a view of the port.
    static QList<Finding> findings(const Report &report);

private:
    Environment m_environment;
};
