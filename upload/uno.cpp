#include "uno.h"

#include "folderopener.h"
#include "portname.h"
#include "portsource.h"
#include "settings.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

constexpr int kStartTimeout = 30000;
// How often the wait for avrdude looks at the cancel flag.
constexpr int kPollInterval = 20;

bool isCharacterDevice(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISCHR(info.st_mode);
}

} // namespace

uno::uno(QString comNum, QString filepath)
    : com(comNum)
{
    p = std::make_unique<QProcess>();
    connect(p.get(), &QProcess::errorOccurred, this, &uno::processError);
    arduinoPath = Settings::current().arduinoPath;
    homedir = QStringLiteral("C:/Users/Administrator/Desktop/homedir");
    buildPath = Settings::current().buildFolder();
    filePath = filepath;
}

uno::~uno()
{
    qDebug("~uno");
    p.reset(); // kills and reaps a tool that still runs
}

QString uno::portArgument(const QString &comNum)
{
    if (comNum.isEmpty() || !PortName::isAcceptable(comNum))
        return QString();
    const QList<PortInfo> ports = PortSource::instance()->ports();
    for (const PortInfo &port : ports) {
        if (port.portName != comNum)
            continue;
#ifdef Q_OS_WIN
        return port.portName;
#else
        return port.systemLocation.isEmpty() ? port.portName : port.systemLocation;
#endif
    }
    return isCharacterDevice(comNum) ? comNum : QString();
}

bool uno::burnHexFile()
{
    qDebug().noquote() << "start burnHexFile" << filePath;
    const QString port = portArgument(com);
    if (port.isEmpty()) {
        // "-Pnet:host:port" would make avrdude dial out: only local ports are handed on.
        qDebug().noquote() << "burnHex no such port:" << com;
        return false;
    }
    const QString burnFile = filePath;
    const QString burnBaudRate = QStringLiteral("-b115200");
    const QString program = arduinoPath + QStringLiteral("/hardware/tools/avr/bin/avrdude");
    const QStringList arguments{
            QStringLiteral("-C") + arduinoPath
                    + QStringLiteral("/hardware/tools/avr/etc/avrdude.conf"),
            QStringLiteral("-v"),
            QStringLiteral("-patmega328p"),
            QStringLiteral("-carduino"),
            QStringLiteral("-P") + port,
            burnBaudRate,
            QStringLiteral("-D"),
            QStringLiteral("-Uflash:w:") + burnFile + QStringLiteral(":i"),
    };
    connect(p.get(), &QProcess::readyReadStandardOutput, this, &uno::output, Qt::UniqueConnection);
    connect(p.get(), &QProcess::readyReadStandardError, this, &uno::errorput, Qt::UniqueConnection);
    qDebug().noquote() << (QStringList{program} + arguments).join(QLatin1Char(' '));

    cancelled.store(false); // a close before this run had no tool to end
    if (cancelRequested()) {
        qDebug().noquote() << "burnHex cancelled";
        return false;
    }
    p->start(program, arguments, QIODevice::ReadWrite);
    p->waitForStarted(kStartTimeout);
    const bool ended = waitForFinish();

    if (iserror) {
        iserror = false;
        switch (p->error()) {
        case QProcess::FailedToStart:
            qDebug().noquote() << "burnHex FailedToStart";
            break;
        case QProcess::Crashed:
            qDebug().noquote() << "burnHex Crashed";
            break;
        default:
            qDebug().noquote() << "burnHex UnknownError";
            break;
        }
        return false;
    }
    if (!ended) {
        qDebug().noquote() << "burnHex Timedout";
        return false;
    }
    if (p->exitCode() != 0) {
        qDebug().noquote() << "burnHexFile exit error.";
        return false;
    }
    qDebug().noquote() << "end burnHexFile";
    return true;
}

// Waits in short steps so that processClose from another thread takes effect
// at once without touching the QProcess, which belongs to this thread.
// False when the tool was still running at the deadline; it is ended then.
bool uno::waitForFinish()
{
    const QDeadlineTimer deadline(finishTimeout);
    while (p->state() != QProcess::NotRunning) {
        if (cancelRequested()) {
            endProcess();
            return true; // decided by the crash that the kill reports
        }
        if (deadline.hasExpired()) {
            endProcess();
            iserror = false; // the kill's crash report is not the reason
            return false;
        }
        p->waitForFinished(kPollInterval);
    }
    return true;
}

bool uno::cancelRequested() const
{
    return cancelled.load() || (externalCancel && externalCancel->load());
}

void uno::endProcess()
{
    p->kill();
    p->waitForFinished(-1);
}

void uno::openFilePath()
{
    FolderOpener::instance()->open(buildPath);
}

void uno::processClose()
{
    cancelled.store(true);
}

void uno::processError(QProcess::ProcessError error)
{
    // A short wait that runs out is the polling above, not a failure.
    if (error != QProcess::Timedout)
        iserror = true;
}

void uno::output()
{
    qDebug().noquote() << "output";
    p->readAllStandardOutput(); // read so the pipe never fills; never logged
}

void uno::errorput()
{
    qDebug().noquote() << "errorput";
    p->readAllStandardError();
}
