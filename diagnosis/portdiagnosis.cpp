/*
 * Turns the state of a serial port into causes with advice for the user. examine() looks at the
 * machine and fills a Report with the node's access, its holders, the udev rules and the running
 * services. The static functions then judge that Report, and each returns an empty Finding when
 * its causes do not apply. openFailure() gives the first cause that applies, while findings()
 * lists the different ones, so both depend on the order in which they ask.
 */
#include "portdiagnosis.h"

#include "diagnosislog.h"
#include "udevrules.h"
#include "usbboards.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

// Four hex digits each, padded with zeros: 0x2a03 and 0x43 give "2a03:0043".
QString ids(quint16 vendor, quint16 product)
{
    return QStringLiteral("%1:%2")
            .arg(vendor, 4, 16, QLatin1Char('0'))
            .arg(product, 4, 16, QLatin1Char('0'));
}

bool isUsbSerial(const QString &kernelName)
{
    return kernelName.startsWith(QLatin1String("ttyUSB"));
}

// Other ports, such as ttyS0, get no ModemManager warning from services().
bool isProbedByModemManager(const QString &kernelName)
{
    return kernelName.startsWith(QLatin1String("ttyACM")) || isUsbSerial(kernelName);
}

QString processText(const PortHolders::Holder &holder)
{
    // The two-string form of arg() fills both places in one pass, so a "%2" inside a process name
    // is left as it is.
    return QStringLiteral("%1 (pid %2)").arg(holder.name, QString::number(holder.pid));
}

// Shared by holder() and services(), so that the advice is the same whether ModemManager has the
// port open or is merely running.
QString modemManagerFix()
{
    return QStringLiteral(
            "wait ten seconds after plugging the board in, then upload again; to stop it "
            "for good: sudo systemctl disable --now ModemManager (or a udev rule "
            "that sets ENV{ID_MM_DEVICE_IGNORE}=\"1\" for the board)");
}

// seenGone chooses the wording. A port that is gone may have left no identifiers in the report, so
// the text names the CH340's own; a port still there is described by the identifiers it reported.
Finding brlttyFinding(const PortDiagnosis::Report &report, bool seenGone)
{
    // gone() also comes here when brltty runs but no rule was found, so a general phrase stands in
    // for the rule's name.
    const QString rule
            = report.brlttyRule.isEmpty() ? QStringLiteral("its udev rule") : report.brlttyRule;
    const QString what
            = seenGone ? QStringLiteral("%1 went away: brltty (the braille display "
                                        "service) claims CH340/CH341 USB serial "
                                        "adapters (%2) through %3, and takes the port "
                                        "from the board")
                                 .arg(report.device,
                                      ids(UsbBoards::Ch340Vendor, UsbBoards::Ch340Product),
                                      rule)
                       : QStringLiteral("brltty (the braille display service) claims "
                                        "this board's USB serial adapter (%1) through "
                                        "%2 and takes %3 from it")
                                 .arg(ids(report.vendor, report.product), rule, report.device);
    return Finding(Finding::Brltty,
                   what
                           + QStringLiteral("; without a braille display, remove it (sudo apt "
                                            "remove brltty), then plug the board in again"));
}

} // namespace

PortDiagnosis::PortDiagnosis() = default;

PortDiagnosis::PortDiagnosis(Environment environment)
    : m_environment(std::move(environment))
{}

// Collects what the judging functions need in one snapshot. A vendor and product that are both 0
// mean that the identifiers are not known.
PortDiagnosis::Report
PortDiagnosis::examine(const QString &device, quint16 vendor, quint16 product) const
{
    Report report;
    report.device = device;
    // A bare name ("ttyUSB0") is a node of /dev, never a file of the
    // working directory.
    const QString path = QDir::isAbsolutePath(device) ? device : QStringLiteral("/dev/") + device;
    // Resolves links, so that a name under /dev/serial/by-id becomes the kernel's own, such as
    // ttyACM0, which the prefix tests above need. The canonical path is empty when the node is
    // missing; the last part of the given path then serves.
    report.kernelName = QFileInfo(QFileInfo(path).canonicalFilePath()).fileName();
    if (report.kernelName.isEmpty())
        report.kernelName = QFileInfo(path).fileName();
    report.vendor = vendor;
    report.product = product;
    // An identity set in the environment replaces the process's own user, for the access check and
    // the messages alike.
    report.who = m_environment.identity ? *m_environment.identity : Identity::current();
    report.access = DeviceAccess::of(path, report.who);
    report.exists = report.access.exists;
    // A missing node has no holders to look for, so the report keeps its default ones.
    if (report.exists)
        report.holders = PortHolders(m_environment.procRoot).of(path);
    const UdevRules rules(m_environment.ruleFolders.isEmpty() ? UdevRules::defaultFolders()
                                                              : m_environment.ruleFolders);
    report.uaccessRule = rules.uaccessRuleFor(report.kernelName, vendor, product);
    const GrabbingServices services(m_environment.procRoot);
    report.modemManager = services.modemManager();
    report.brltty = services.brltty();
    // A device that is gone has no identifiers left to ask for: brltty's
    // rule for the adapter it is known to claim stands in.
    report.brlttyRule = (vendor || product) ? rules.brlttyRuleFor(vendor, product)
                                            : rules.brlttyRuleFor(UsbBoards::Ch340Vendor,
                                                                  UsbBoards::Ch340Product);
    qCDebug(lcDiagnosis).noquote()
            << "examined" << device << "exists" << report.exists << "readable"
            << report.access.readable << "writable" << report.access.writable << "holders"
            << report.holders.holders.size() << "unseen" << report.holders.unseen << "ModemManager"
            << report.modemManager.pid << "brltty" << report.brltty.pid;
    return report;
}

// For a port that was there before. Returns nothing while the node exists.
Finding PortDiagnosis::gone(const Report &report)
{
    if (report.exists)
        return Finding();
    // Known identifiers decide; the name counts only when both are 0. So ttyUSB0 without
    // identifiers is taken for a CH340, but ttyUSB0 with another adapter's identifiers is not, nor
    // is ttyACM0 without any.
    const bool ch340
            = (report.vendor == UsbBoards::Ch340Vendor && report.product == UsbBoards::Ch340Product)
              || (!report.vendor && !report.product && isUsbSerial(report.kernelName));
    // Either sign is enough: the running service, or a rule that would start it for this adapter.
    if (ch340 && (report.brltty.running() || !report.brlttyRule.isEmpty()))
        return brlttyFinding(report, true);
    return Finding(Finding::PortVanished,
                   QStringLiteral("%1 went away: the board was unplugged, its cable is loose, or "
                                  "it dropped off USB; plug it in again (another cable or USB "
                                  "socket if it keeps happening) and upload again")
                           .arg(report.device));
}

// For a port that was not there to begin with. It relies on gone() for the brltty case and
// replaces only the "went away" answer, whose wording would not fit.
Finding PortDiagnosis::missing(const Report &report)
{
    const Finding why = gone(report);
    // An empty answer means that the port exists, so nothing is missing.
    if (why.isEmpty() || why.is(Finding::Brltty))
        return why;
    return Finding(Finding::PortMissing,
                   QStringLiteral("there is no serial port %1 on this computer: plug the board "
                                  "in (the port list shows the ports there are), or choose its "
                                  "port again")
                           .arg(report.device));
}

// Goes from the narrowest cause to the widest; each later branch relies on the earlier ones having
// been ruled out.
Finding PortDiagnosis::permission(const Report &report)
{
    const DeviceAccess &access = report.access;
    // Both directions are needed: a port that can be read but not written still counts as refused.
    if (!report.exists || access.allowed())
        return Finding();
    const QString what = QStringLiteral("this user (%1) may not open %2 (%3, owner %4, group %5)")
                                 .arg(report.who.name,
                                      report.device,
                                      access.modeText(),
                                      access.ownerName,
                                      access.groupName);
    // Joining the group cannot help a user who is already in it, so the node's permissions are to
    // blame, as with mode 0640 on a device owned by root.
    if (access.inGroupNow)
        return Finding(Finding::PermissionGroup,
                       what
                               + QStringLiteral(": even its group %1, which this user is in, "
                                                "may not read and write it; a udev rule should "
                                                "give serial devices the mode 0660 (ask the "
                                                "administrator)")
                                         .arg(access.groupName));
    // The session lacks the group here, but the user database already grants it, so a new login is
    // enough.
    if (access.inGroupAfterLogin)
        return Finding(Finding::PermissionRelogin,
                       what
                               + QStringLiteral(": %1 is in the %2 group now, but this session "
                                                "began before; log out and in again")
                                         .arg(report.who.name, access.groupName));
    // Reached only when neither this session nor a new login has the group. The missing ACL entry
    // shows that the rule has not taken effect for this user.
    if (!report.uaccessRule.isEmpty() && !access.aclNamesUser)
        return Finding(
                Finding::PermissionUaccess,
                what
                        + QStringLiteral(": the uaccess rule %1 covers this device but "
                                         "gave this user no access; unplug the board and "
                                         "plug it in again (the rule acts when a device "
                                         "appears, for the user at the computer's own "
                                         "screen; a remote session never gets it: sudo "
                                         "adduser %2 %3, then log in again)")
                                  .arg(report.uaccessRule, report.who.name, access.groupName));
    // arg() fills every occurrence of a marker, so the name and the group can each appear twice.
    return Finding(Finding::PermissionGroup,
                   what
                           + QStringLiteral(": %1 is not in the %2 group and no uaccess rule "
                                            "covers this device; sudo adduser %1 %2, then log "
                                            "out and in again, or install the package's udev "
                                            "rule (70-boardlink.rules)")
                                     .arg(report.who.name, access.groupName));
}

// Another program comes before this process itself: if both hold the port, the user is told about
// the other one.
Finding PortDiagnosis::holder(const Report &report)
{
    const PortHolders::Holder other = report.holders.firstOther();
    // A pid of 0 means that no other holder was found.
    if (other.pid != 0) {
        // Kept apart from other programs because there is no window in which the user could close
        // the port; waiting or disabling the service helps instead.
        if (other.name == QLatin1String(GrabbingServices::ModemManagerName))
            return Finding(
                    Finding::ModemManager,
                    QStringLiteral("ModemManager (pid %1) has %2 open: it probes every "
                                   "new serial device for a few seconds; %3")
                            .arg(QString::number(other.pid), report.device, modemManagerFix()));
        return Finding(Finding::PortHeld,
                       QStringLiteral("%1 is held by another program, %2; close the port "
                                      "there (or quit it), then upload again")
                               .arg(report.device, processText(other)));
    }
    if (report.holders.heldBySelf())
        return Finding(Finding::PortHeldByMonitor,
                       QStringLiteral("%1 is held by a serial monitor of a page on this agent "
                                      "that cannot lend it now; close the monitor on that "
                                      "page, then upload again")
                               .arg(report.device));
    return Finding();
}

// Warns of services that may interfere with a port that is present, without proof that they have
// done so.
Finding PortDiagnosis::services(const Report &report)
{
    // The identifiers must be known here. Without them examine() looked up the rule for the CH340,
    // and its presence would blame brltty for any board.
    if (report.exists && !report.brlttyRule.isEmpty() && (report.vendor || report.product))
        return brlttyFinding(report, false);
    if (report.modemManager.running() && isProbedByModemManager(report.kernelName))
        return Finding(Finding::ModemManager,
                       QStringLiteral("ModemManager (pid %1) runs and opens every new serial "
                                      "device such as %2 for a few seconds to look for a "
                                      "modem; %3")
                               .arg(QString::number(report.modemManager.pid),
                                    report.device,
                                    modemManagerFix()));
    return Finding();
}

// Explains why a port could not be opened. services() is left out, since a service that merely
// runs does not show that it caused the failure.
Finding PortDiagnosis::openFailure(const Report &report)
{
    // The list is built before the loop starts, so all three are evaluated; their order sets which
    // one wins. A vanished port comes first, then a refusal, then a holder.
    for (const Finding &finding : {gone(report), permission(report), holder(report)}) {
        if (!finding.isEmpty())
            return finding;
    }
    // Empty when none of the three explains the failure.
    return Finding();
}

// Unlike openFailure(), gives all that applies, including the warnings from services().
QList<Finding> PortDiagnosis::findings(const Report &report)
{
    QList<Finding> list;
    QStringList causes;
    // The first finding of a cause is the one kept, so holder() must come before services(): its
    // text says that ModemManager has this port open, not just that it runs.
    for (const Finding &finding :
         {gone(report), permission(report), holder(report), services(report)}) {
        if (finding.isEmpty() || causes.contains(finding.cause))
            continue; // ModemManager seen holding the port is said once
        causes.append(finding.cause);
        list.append(finding);
    }
    return list;
}
