/*
 * Turns what is known about the ports and micro:bit drives into JSON, in three reports: ports()
 * describes them, check() tries them and flow() gives the traffic figures. The first two start
 * from the scanned ports and the mounted volumes. ports() goes through describe(), which examines
 * a port without opening it, while check() goes through checkPort(), which opens a port only after
 * the held-port list and the diagnosis have shown no obstacle, and through checkDrive(), which
 * reads the drive's files. Only check() takes turns, by a mutex, because it is the one that opens
 * devices.
 */
#include "portdoctor.h"

#include "doctorlog.h"
#include "drivefolder.h"
#include "flowcounters.h"
#include "heldports.h"
#include "microbit.h"
#include "microbitdetails.h"
#include "microbitverdict.h"
#include "portentry.h"
#include "portsource.h"
#include "scannedports.h"
#include "volumesource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#else
#include <QSerialPort>
#endif

namespace {

// Four digits with leading zeros, as USB identifiers are usually written: 0x0d28 gives "0d28", not
// "d28".
QString hex4(quint16 value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

// The common shape of an entry in a "findings" list of check(). The "fix" key is left out when
// there is no fix, so a reader must test for it rather than expect an empty text.
QJsonObject finding(const QString &subject,
                    const QString &state,
                    const QString &text,
                    const QString &fix = QString())
{
    QJsonObject object{{QStringLiteral("subject"), subject},
                       {QStringLiteral("state"), state},
                       {QStringLiteral("finding"), text}};
    if (!fix.isEmpty())
        object.insert(QStringLiteral("fix"), fix);
    return object;
}

// The drive labels of a micro:bit: its own, and the one of its maintenance mode.
bool isMicrobitDrive(const VolumeInfo &volume)
{
    // The whole label must match, case included; a drive labelled "MICROBIT1" is passed over by
    // both ports() and check().
    return volume.name == QLatin1String("MICROBIT") || volume.name == QLatin1String("MAINTENANCE");
}

// Opens the device and closes it at once: empty, or why it would not open.
// On Unix without exclusive use, so that a page opening the port at the same
// moment still gets it.
QString openAndClose(const QString &device)
{
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(device);
    // O_NOCTTY keeps the port from becoming the agent's controlling terminal, O_NONBLOCK keeps the
    // open from waiting for a carrier signal, and O_CLOEXEC keeps a child process started at this
    // moment from inheriting the port.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return QString();
    }
    // errno belongs to the failed open only until the next library call, so it is turned into text
    // first.
    return QString::fromLocal8Bit(std::strerror(errno));
#else
    QSerialPort port(device);
    if (!port.open(QIODevice::ReadWrite))
        return port.errorString();
    port.close();
    return QString();
#endif
}

// For causes that come from the diagnosis or a drive check: the text is the finding's detail, and
// "cause" lets a reader tell cases apart without parsing that text. No "fix" is set here.
QJsonObject findingOf(const QString &subject, const QString &state, const Finding &found)
{
    QJsonObject object = finding(subject, state, found.detail);
    object.insert(QStringLiteral("cause"), found.cause);
    return object;
}

QJsonArray holdersOf(const PortHolders::Result &holders)
{
    QJsonArray list;
    // The agent's own process is listed too, marked by "self". JSON numbers are doubles, which
    // hold a pid exactly.
    for (const PortHolders::Holder &holder : holders.holders)
        list.append(QJsonObject{{QStringLiteral("pid"), double(holder.pid)},
                                {QStringLiteral("name"), holder.name},
                                {QStringLiteral("self"), holder.self}});
    return list;
}

QJsonObject serviceOf(const char *name, const GrabbingServices::Service &service)
{
    return {{QStringLiteral("name"), QLatin1String(name)},
            {QStringLiteral("running"), service.running()},
            {QStringLiteral("pid"), double(service.pid)}};
}

} // namespace

// The one place that turns a scanned port into a device name. Held-port lookups and the diagnosis
// both use its result, so they speak of the same device; the port name serves when the scan gave
// no system location.
QString PortDoctor::deviceOf(const PortInfo &port)
{
    return HeldPorts::deviceOf(port.systemLocation.isEmpty() ? port.portName : port.systemLocation);
}

PortDoctor::PortDoctor(PortDiagnosis::Environment environment)
    : m_diagnosis(std::move(environment))
{}

PortDiagnosis::Report PortDoctor::examine(const PortInfo &port) const
{
    return m_diagnosis.examine(deviceOf(port), port.vendorIdentifier, port.productIdentifier);
}

// Built from one report, so the access, the holders and the findings belong to the same look at
// the machine. "heldByPage" comes from the agent's own list instead, and may differ from "holders"
// if a page opens or closes the port in between.
QJsonObject PortDoctor::describe(const PortInfo &port) const
{
    const QString device = deviceOf(port);
    const PortDiagnosis::Report report = examine(port);
    QJsonArray findings;
    // These entries carry only "cause" and "detail", unlike those of check(), which have a subject
    // and a state.
    for (const Finding &found : PortDiagnosis::findings(report))
        findings.append(QJsonObject{{QStringLiteral("cause"), found.cause},
                                    {QStringLiteral("detail"), found.detail}});
    QJsonObject object{
            {QStringLiteral("portName"), port.portName},
            {QStringLiteral("device"), device},
            {QStringLiteral("board"),
             PortEntry::of(port.portName, port.vendorIdentifier, port.productIdentifier).label},
            {QStringLiteral("heldByPage"), HeldPorts::isHeld(device)},
            {QStringLiteral("holders"), holdersOf(report.holders)},
            {QStringLiteral("exists"), report.exists},
            {QStringLiteral("readable"), report.access.readable},
            {QStringLiteral("writable"), report.access.writable},
            {QStringLiteral("mode"), report.access.modeText()},
            {QStringLiteral("owner"), report.access.ownerName},
            {QStringLiteral("group"), report.access.groupName},
            {QStringLiteral("findings"), findings},
    };
    // One non-zero identifier is enough to report both, so the other may read "0000". With both
    // zero the keys are absent, which tells a port without USB identifiers from one whose numbers
    // are known.
    if (port.vendorIdentifier || port.productIdentifier) {
        object.insert(QStringLiteral("vendorId"), hex4(port.vendorIdentifier));
        object.insert(QStringLiteral("productId"), hex4(port.productIdentifier));
    }
    return object;
}

// Takes no turn on the check mutex, so it can answer while a dry check is still running.
QJsonObject PortDoctor::ports() const
{
    QJsonArray ports;
    for (const PortInfo &port : ScannedPorts::latestOrEnumerate())
        ports.append(describe(port));
    QJsonArray drives;
    for (const VolumeInfo &volume : VolumeSource::instance()->volumes()) {
        if (isMicrobitDrive(volume))
            drives.append(QJsonObject{{QStringLiteral("label"), volume.name},
                                      {QStringLiteral("root"), volume.rootPath}});
    }
    // The services are the machine's, not a port's.
    const GrabbingServices services;
    return {{QStringLiteral("ports"), ports},
            {QStringLiteral("drives"), drives},
            {QStringLiteral("services"),
             QJsonArray{serviceOf(GrabbingServices::ModemManagerName, services.modemManager()),
                        serviceOf(GrabbingServices::BrlttyName, services.brltty())}}};
}

// Goes from the least intrusive test to the most: the agent's own list, then the diagnosis, then a
// real open. A port held by a page yields a single finding; any other yields one for the open and
// perhaps a warning about a service.
QJsonArray PortDoctor::checkPort(const PortInfo &port) const
{
    const QString device = deviceOf(port);
    // Opening the port would take it from the page that holds it, or at
    // least reset its board under it.
    if (HeldPorts::isHeld(device))
        return {finding(port.portName,
                        QStringLiteral("held"),
                        QStringLiteral("held by a page's serial monitor on this agent; not opened"),
                        QStringLiteral("close the monitor to check the port; an upload borrows it "
                                       "without that"))};
    // Another program's session would see its board reset: it is left
    // alone too. Gone, or no permission: an open would only say so again.
    const PortDiagnosis::Report report = examine(port);
    QJsonArray findings;
    // Kept for the whole method: it decides whether the port is opened at all, and its cause is
    // compared with the service's at the end.
    const Finding before = PortDiagnosis::openFailure(report);
    if (!before.isEmpty()) {
        // A port in use is "held", which is no fault of the port; a missing device or missing
        // permission is "fail".
        findings.append(findingOf(port.portName,
                                  before.is(Finding::PortHeld) || before.is(Finding::ModemManager)
                                                  || before.is(Finding::PortHeldByMonitor)
                                          ? QStringLiteral("held")
                                          : QStringLiteral("fail"),
                                  before));
    } else if (const QString error = openAndClose(device); !error.isEmpty()) {
        // What the machine says after the failed open, if it explains it.
        const Finding after = PortDiagnosis::openFailure(examine(port));
        // The second look catches what changed since the first, such as a board unplugged just
        // before the open. The state is "fail" whatever it finds, because the open was tried and
        // did not work; when it finds nothing, the system's own error text is given.
        findings.append(after.isEmpty()
                                ? finding(port.portName,
                                          QStringLiteral("fail"),
                                          QStringLiteral("cannot open %1: %2").arg(device, error))
                                : findingOf(port.portName, QStringLiteral("fail"), after));
    } else {
        findings.append(
                finding(port.portName, QStringLiteral("ok"), QStringLiteral("opens and closes")));
    }
    // A service that may take the port from an upload, seen or not.
    const Finding service = PortDiagnosis::services(report);
    // Skips a service already reported as the obstacle: when ModemManager holds the port, it
    // appears once as "held" and not again as "warn". The warning may also follow an "ok", since a
    // service can take the port later.
    if (!service.isEmpty() && service.cause != before.cause)
        findings.append(findingOf(port.portName, QStringLiteral("warn"), service));
    return findings;
}

// Reads "key: value" lines into an object. The first colon divides a line, so "Time: 12:30" gives
// the key "Time" and the value "12:30". Trimming also removes the carriage return of a Windows
// line ending, and a key that occurs twice keeps its last value.
QJsonObject PortDoctor::detailsOf(const QByteArray &text)
{
    QJsonObject details;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue; // a heading, a blank line or a comment
        const QString key = QString::fromUtf8(line.left(colon)).trimmed();
        if (!key.startsWith(QLatin1Char('#')))
            details.insert(key, QString::fromUtf8(line.mid(colon + 1)).trimmed());
    }
    // The board version is added under a key of its own, "micro:bit". No line of the file can
    // produce that key, because a key read above ends before the first colon. An unknown version
    // adds nothing.
    switch (MicrobitDetails::versionOf(text)) {
    case MicrobitDetails::Version::V1:
        details.insert(QStringLiteral("micro:bit"), QStringLiteral("V1"));
        break;
    case MicrobitDetails::Version::V2:
        details.insert(QStringLiteral("micro:bit"), QStringLiteral("V2"));
        break;
    case MicrobitDetails::Version::Unknown:
        break;
    }
    return details;
}

// Does not stop at the first fault: each test adds its own finding, so one drive can show several
// "fail" entries, or an "ok" for its details next to a "fail" for its last upload.
QJsonArray PortDoctor::checkDrive(const VolumeInfo &volume)
{
    QJsonArray findings;
    // What an upload to this drive would meet, told as the uploads tell it.
    const Finding fault = microbit::driveFault(volume);
    if (!fault.isEmpty())
        findings.append(findingOf(volume.rootPath, QStringLiteral("fail"), fault));
    // Read as the copier reads them: regular files only, a bounded part.
    const DriveFolder folder(volume.rootPath, volume.mountPoint);
    if (folder.refused())
        findings.append(findingOf(volume.rootPath,
                                  QStringLiteral("fail"),
                                  Finding(Finding::MicrobitUnsafe, folder.error())));
    const std::optional<DriveFolder::File> detailsFile
            = folder.read(MicrobitDetails::fileName(), MicrobitDetails::kReadLimit);
    const QJsonObject details = detailsFile ? detailsOf(detailsFile->content) : QJsonObject();
    // A file that is missing or could not be read and one without a single "key: value" line end
    // up here alike.
    if (details.isEmpty()) {
        findings.append(finding(volume.rootPath,
                                QStringLiteral("fail"),
                                QStringLiteral("no readable DETAILS.TXT on the drive"),
                                QStringLiteral("is this a micro:bit? Unplug it and plug it in "
                                               "again")));
    } else {
        QJsonObject read = finding(
                volume.rootPath, QStringLiteral("ok"), QStringLiteral("DETAILS.TXT read"));
        read.insert(QStringLiteral("details"), details);
        findings.append(read);
    }
    const std::optional<DriveFolder::File> failFile
            = folder.read(MicrobitVerdict::fileName(), MicrobitVerdict::kReadLimit);
    // The presence of this file is itself the sign of a failed copy; its content only supplies the
    // reason.
    if (failFile) {
        QJsonObject rejected
                = finding(volume.rootPath,
                          QStringLiteral("fail"),
                          QStringLiteral("the last copy did not take: ")
                                  + MicrobitVerdict::reasonOf(failFile->content),
                          QStringLiteral("compile for this board (V1 or V2) and upload again"));
        // This entry has both a fix and a cause. finding() takes no cause and findingOf() takes no
        // fix, so the cause is added by hand.
        rejected.insert(QStringLiteral("cause"), QLatin1String(Finding::MicrobitRejected));
        findings.append(rejected);
    }
    return findings;
}

QJsonObject PortDoctor::check() const
{
    // One that does not answer (a hung mount, a port's driver) holds its
    // turn: a later check says so rather than holding a thread of the page.
    if (!m_checkMutex.tryLock(kTurnWaitMs))
        return {{QStringLiteral("findings"),
                 QJsonArray{finding(QStringLiteral("dry check"),
                                    QStringLiteral("fail"),
                                    QStringLiteral("an earlier dry check has not finished: a "
                                                   "drive or port it reads does not answer"),
                                    QStringLiteral("unplug the board it is stuck on (the "
                                                   "agent's log names the last one read), then "
                                                   "run the check again"))}}};
    // Declared only after the lock was obtained, so the early return above never unlocks a mutex
    // that another check holds. From here on, each way out of the method releases it.
    const auto unlock = qScopeGuard([this] { m_checkMutex.unlock(); });
    QJsonArray findings;
    // Ports and drives are tried one after another on the calling thread, so the time of a check
    // is the sum of theirs, and one that blocks holds up those after it.
    for (const PortInfo &port : ScannedPorts::latestOrEnumerate()) {
        for (const QJsonValue &item : checkPort(port))
            findings.append(item);
    }
    for (const VolumeInfo &volume : VolumeSource::instance()->volumes()) {
        if (!isMicrobitDrive(volume))
            continue;
        for (const QJsonValue &item : checkDrive(volume))
            findings.append(item);
    }
    for (const QJsonValue &item : findings) {
        const QJsonObject f = item.toObject();
        qCInfo(lcDoctor).noquote() << "dry check:" << f.value(QStringLiteral("subject")).toString()
                                   << f.value(QStringLiteral("state")).toString() << "-"
                                   << f.value(QStringLiteral("finding")).toString();
    }
    return {{QStringLiteral("findings"), findings}};
}

// A copy of the counters under names for the page, with no sums or rates worked out here. Figures
// go out as doubles because JSON has no wider integer in Qt's classes; whole numbers stay exact up
// to 2^53, about 9 * 10^15 bytes.
QJsonObject PortDoctor::flow() const
{
    QJsonArray ports;
    for (const FlowCounters::Figures &f : FlowCounters::all())
        ports.append(QJsonObject{
                {QStringLiteral("port"), f.port},
                {QStringLiteral("bytesToPage"), double(f.bytesToPage)},
                {QStringLiteral("messagesToPage"), double(f.messagesToPage)},
                {QStringLiteral("bytesToPort"), double(f.bytesToPort)},
                {QStringLiteral("messagesFromPage"), double(f.messagesFromPage)},
                {QStringLiteral("queuedToPage"), double(f.queuedToPage)},
                {QStringLiteral("queuedToPort"), double(f.queuedToPort)},
                {QStringLiteral("pausedMs"), double(f.pausedMs)},
                {QStringLiteral("paused"), f.paused},
        });
    return {{QStringLiteral("ports"), ports}};
}
