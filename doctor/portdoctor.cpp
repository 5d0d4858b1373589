#include "portdoctor.h"

#include "comscan.h"
#include "doctorlog.h"
#include "flowcounters.h"
#include "heldports.h"
#include "microbitdetails.h"
#include "portsource.h"
#include "scannedports.h"
#include "volumesource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#else
#include <QSerialPort>
#endif

namespace {

QString hex4(quint16 value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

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
    return volume.name == QLatin1String("MICROBIT") || volume.name == QLatin1String("MAINTENANCE");
}

QString rootOf(const VolumeInfo &volume)
{
    return volume.rootPath.endsWith(QLatin1Char('/')) ? volume.rootPath
                                                      : volume.rootPath + QLatin1Char('/');
}

struct OpenOutcome
{
    bool opened = false;
    QString finding;
    QString fix;
};

// Opens the device and closes it at once. On Unix without exclusive use, so
// that a page opening the port at the same moment still gets it.
OpenOutcome openAndClose(const QString &device)
{
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(device);
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {true, QStringLiteral("opens and closes"), QString()};
    }
    const int error = errno;
    switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return {false,
                QStringLiteral("no device at %1").arg(device),
                QStringLiteral("plug the board in again; try another cable or USB socket")};
    case EACCES:
    case EPERM:
        return {false,
                QStringLiteral("this user may not open %1").arg(device),
                QStringLiteral("install the package's udev rule and plug the board in again, or "
                               "add your user to the dialout group and log in again")};
    case EBUSY:
        return {false,
                QStringLiteral("%1 is in exclusive use by another program").arg(device),
                QStringLiteral("close the other program's serial monitor or upload")};
    default:
        return {false,
                QStringLiteral("cannot open %1: %2")
                        .arg(device, QString::fromLocal8Bit(std::strerror(error))),
                QString()};
    }
#else
    QSerialPort port(device);
    if (port.open(QIODevice::ReadWrite)) {
        port.close();
        return {true, QStringLiteral("opens and closes"), QString()};
    }
    return {false, QStringLiteral("cannot open %1: %2").arg(device, port.errorString()), QString()};
#endif
}

} // namespace

QString PortDoctor::deviceOf(const PortInfo &port)
{
    return HeldPorts::deviceOf(port.systemLocation.isEmpty() ? port.portName : port.systemLocation);
}

QJsonObject PortDoctor::describe(const PortInfo &port)
{
    const QString device = deviceOf(port);
    const QFileInfo info(device);
    QJsonObject object{
            {QStringLiteral("portName"), port.portName},
            {QStringLiteral("device"), device},
            {QStringLiteral("board"),
             comScan::boardLabel(port.vendorIdentifier, port.productIdentifier).mid(1)},
            {QStringLiteral("heldByPage"), HeldPorts::isHeld(device)},
            {QStringLiteral("readable"), info.isReadable()},
            {QStringLiteral("writable"), info.isWritable()},
    };
    if (port.vendorIdentifier || port.productIdentifier) {
        object.insert(QStringLiteral("vendorId"), hex4(port.vendorIdentifier));
        object.insert(QStringLiteral("productId"), hex4(port.productIdentifier));
    }
    return object;
}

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
    return {{QStringLiteral("ports"), ports}, {QStringLiteral("drives"), drives}};
}

QJsonObject PortDoctor::checkPort(const PortInfo &port)
{
    const QString device = deviceOf(port);
    // Opening the port would take it from the page that holds it, or at
    // least reset its board under it.
    if (HeldPorts::isHeld(device))
        return finding(port.portName,
                       QStringLiteral("held"),
                       QStringLiteral("held by a page's serial monitor on this agent; not opened"),
                       QStringLiteral("close the monitor to check the port; an upload borrows it "
                                      "without that"));
    const OpenOutcome outcome = openAndClose(device);
    return finding(port.portName,
                   outcome.opened ? QStringLiteral("ok") : QStringLiteral("fail"),
                   outcome.finding,
                   outcome.fix);
}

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

QJsonArray PortDoctor::checkDrive(const VolumeInfo &volume)
{
    const QString root = rootOf(volume);
    QJsonArray findings;
    if (volume.name == QLatin1String("MAINTENANCE"))
        findings.append(finding(volume.rootPath,
                                QStringLiteral("fail"),
                                QStringLiteral("the micro:bit is in its maintenance mode: it "
                                               "takes interface firmware, not programs"),
                                QStringLiteral("unplug it and plug it in again without holding "
                                               "the reset button")));
    if (!volume.readable || !QFileInfo(volume.rootPath).isWritable())
        findings.append(finding(volume.rootPath,
                                QStringLiteral("fail"),
                                QStringLiteral("the drive cannot be written"),
                                QStringLiteral("unplug the micro:bit and plug it in again; if "
                                               "it stays so, mount the drive read-write")));
    QFile file(root + MicrobitDetails::fileName());
    const QJsonObject details = file.open(QIODevice::ReadOnly | QIODevice::Text)
                                        ? detailsOf(file.read(MicrobitDetails::kReadLimit))
                                        : QJsonObject();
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
    QFile fail(root + QStringLiteral("FAIL.TXT"));
    if (fail.open(QIODevice::ReadOnly | QIODevice::Text))
        findings.append(finding(volume.rootPath,
                                QStringLiteral("fail"),
                                QStringLiteral("the last copy did not take: ")
                                        + QString::fromUtf8(fail.read(1024)).simplified(),
                                QStringLiteral("upload again; a program built for another "
                                               "micro:bit version fails so too")));
    return findings;
}

QJsonObject PortDoctor::check() const
{
    QMutexLocker lock(&m_checkMutex);
    QJsonArray findings;
    for (const PortInfo &port : ScannedPorts::latestOrEnumerate())
        findings.append(checkPort(port));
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
