/*
 * Flashes a hex file to an ATmega328P board by running avrdude and explains any failure.
 * burnHexFile() resolves the port, starts the tool and waits in waitForFinish(); judgeRun() then
 * decides from iserror, the wait's result and the exit code. Failures end in fail(), which fills
 * cause and detail. The thread that runs the upload owns the QProcess; another thread may only set
 * a cancel flag, which the wait loop polls.
 */
#include "uno.h"

#include "uploadlog.h"

#include "avrdudeoutput.h"
#include "folderopener.h"
#include "portname.h"
#include "portsource.h"
#include "scannedports.h"
#include "settings.h"
#include "unodiagnosis.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFileInfo>

namespace {

// In milliseconds, as are kPollInterval and finishTimeout.
constexpr int kStartTimeout = 30000;
// How often the wait for avrdude looks at the cancel flag.
constexpr int kPollInterval = 20;

} // namespace

uno::uno(QString comNum, QString filepath)
    : uno(comNum, filepath, Settings())
{}

// The paths are copied out of the settings here, so later changes to them do not affect this
// object.
uno::uno(QString comNum, QString filepath, const Settings &settings)
    : com(comNum)
{
    p = std::make_unique<QProcess>();
    connect(p.get(), &QProcess::errorOccurred, this, &uno::processError);
    arduinoPath = settings.arduinoPath;
    homedir = QStringLiteral("C:/Users/Administrator/Desktop/homedir");
    buildPath = settings.buildFolder();
    filePath = filepath;
}

uno::~uno()
{
    qCDebug(lcUpload, "~uno");
    p.reset(); // kills and reaps a tool that still runs
}

namespace {

// The port's USB identifiers as the scan lists them; none for a path.
PortInfo listedPort(const QString &comNum)
{
    const QList<PortInfo> ports = ScannedPorts::latestOrEnumerate();
    for (const PortInfo &port : ports) {
        if (port.portName == comNum || port.systemLocation == comNum)
            return port;
    }
    return PortInfo();
}

// Shared by both ways a cancel shows up: before avrdude starts, and as the crash that follows its
// kill.
Finding cancelledFinding()
{
    return Finding(Finding::Cancelled,
                   QStringLiteral("the upload was cancelled: a newer upload command replaced "
                                  "it, or its page went away"));
}

} // namespace

// burnHexFile() takes an empty result as "no such port" and does not start avrdude.
QString uno::portArgument(const QString &comNum)
{
    return ScannedPorts::listedLocation(comNum);
}

// Blocks until avrdude has ended or been killed. The results of an earlier run are cleared first,
// so detail and cause describe this run alone. A knownPort that is set is used as it stands,
// without a lookup.
bool uno::burnHexFile()
{
    qCDebug(lcUpload).noquote() << "start burnHexFile" << filePath;
    detail.clear();
    cause.clear();
    outputTail.clear();
    const QString port = knownPort.isEmpty() ? portArgument(com) : knownPort;
    if (port.isEmpty())
        return failForNoPort();
    const QString program = arduinoPath + QStringLiteral("/hardware/tools/avr/bin/avrdude");
    const QStringList arguments = avrdudeArguments(port);
    // UniqueConnection keeps a second run on the same object from connecting the slots twice.
    connect(p.get(), &QProcess::readyReadStandardOutput, this, &uno::output, Qt::UniqueConnection);
    connect(p.get(), &QProcess::readyReadStandardError, this, &uno::errorput, Qt::UniqueConnection);
    qCDebug(lcUpload).noquote() << (QStringList{program} + arguments).join(QLatin1Char(' '));

    cancelled.store(false); // a close before this run had no tool to end
    // Only the object's own flag was reset above; an externalCancel already set by its owner still
    // stops the run here.
    if (cancelRequested()) {
        qCDebug(lcUpload).noquote() << "burnHex cancelled";
        return fail(QStringLiteral("cancelled before avrdude started"), cancelledFinding());
    }
    p->start(program, arguments, QIODevice::ReadWrite);
    // The result needs no check: a failed start sets iserror through processError() and leaves the
    // process not running, so the wait below returns at once and judgeRun() reports it.
    p->waitForStarted(kStartTimeout);
    const bool ended = waitForFinish();
    return judgeRun(ended, program, port);
}

bool uno::failForNoPort()
{
    // "-Pnet:host:port" would make avrdude dial out: only local ports are handed on.
    qCDebug(lcUpload).noquote() << "burnHex no such port:" << com;
    const PortDiagnosis::Report report = PortDiagnosis(diagnosisEnvironment).examine(com);
    return fail(QStringLiteral("no serial port %1 on this computer").arg(com),
                PortDiagnosis::missing(report));
}

// Each entry reaches avrdude as one argument without a shell, so spaces in paths need no quoting.
// "-D" turns off the erase of the whole chip before writing, and the closing ":i" marks the file
// as Intel hex.
QStringList uno::avrdudeArguments(const QString &port) const
{
    return {
            QStringLiteral("-C") + arduinoPath
                    + QStringLiteral("/hardware/tools/avr/etc/avrdude.conf"),
            QStringLiteral("-v"),
            QStringLiteral("-patmega328p"),
            QStringLiteral("-carduino"),
            QStringLiteral("-P") + port,
            QStringLiteral("-b115200"),
            QStringLiteral("-D"),
            QStringLiteral("-Uflash:w:") + filePath + QStringLiteral(":i"),
    };
}

bool uno::judgeRun(bool ended, const QString &program, const QString &port)
{
    // Tested first because the exit code means nothing after a failed start or a crash. The flag
    // is reset so that it does not carry over into another run.
    if (iserror) {
        iserror = false;
        return failForProcessError(program, port);
    }
    if (!ended) {
        qCDebug(lcUpload).noquote() << "burnHex Timedout";
        const QString reason = QStringLiteral("avrdude did not finish within %1 s; is the board "
                                              "on %2 and no other program using the port?")
                                       .arg(finishTimeout / 1000)
                                       .arg(com);
        // A specific finding, such as one about the port, is kept; only the general AvrdudeFailed
        // is replaced by the timeout.
        Finding finding = diagnose(port);
        if (finding.is(Finding::AvrdudeFailed))
            finding = Finding(Finding::AvrdudeTimeout, reason);
        return fail(reason, finding);
    }
    if (p->exitCode() != 0) {
        qCDebug(lcUpload).noquote() << "burnHexFile exit error.";
        return fail(QStringLiteral("avrdude exited with code %1").arg(p->exitCode()),
                    diagnose(port));
    }
    qCDebug(lcUpload).noquote() << "end burnHexFile";
    return true;
}

bool uno::failForProcessError(const QString &program, const QString &port)
{
    switch (p->error()) {
    case QProcess::FailedToStart:
        qCDebug(lcUpload).noquote() << "burnHex FailedToStart";
        return fail(QStringLiteral("avrdude could not be started (%1): %2")
                            .arg(program, p->errorString()),
                    Finding(Finding::AvrdudeMissing,
                            QStringLiteral("avrdude is not at %1; install it (sudo apt "
                                           "install avrdude), or set --arduino-path to the "
                                           "Arduino installation that has it")
                                    .arg(program)));
    case QProcess::Crashed:
        qCDebug(lcUpload).noquote() << "burnHex Crashed";
        // A kill is reported as a crash, so the cancel flags are what tell a cancelled upload from
        // avrdude crashing by itself.
        if (cancelRequested())
            return fail(QStringLiteral("avrdude was stopped: the upload was cancelled"),
                        cancelledFinding());
        return fail(QStringLiteral("avrdude crashed"), diagnose(port));
    default:
        qCDebug(lcUpload).noquote() << "burnHex UnknownError";
        return fail(QStringLiteral("avrdude failed: ") + p->errorString(), diagnose(port));
    }
}

// Waits in short steps so that processClose from another thread takes effect
// at once without touching the QProcess, which belongs to this thread.
// False when the tool was still running at the deadline; it is ended then.
bool uno::waitForFinish()
{
    const QDeadlineTimer deadline(finishTimeout);
    while (p->state() != QProcess::NotRunning) {
        // Looked at before the deadline, so a cancel wins when both hold in the same round.
        if (cancelRequested()) {
            endProcess();
            return true; // decided by the crash that the kill reports
        }
        if (deadline.hasExpired()) {
            endProcess();
            iserror = false; // the kill's crash report is not the reason
            return false;
        }
        // Besides pausing, this call lets QProcess read the pipes and emit its signals, so
        // output() and errorput() run without an event loop.
        p->waitForFinished(kPollInterval);
    }
    return true;
}

// Either flag is enough; externalCancel is optional and may be null.
bool uno::cancelRequested() const
{
    return cancelled.load() || (externalCancel && externalCancel->load());
}

// Waits without a limit, so on return the process is no longer running and drainOutput() can
// collect what it left.
void uno::endProcess()
{
    p->kill();
    p->waitForFinished(-1);
}

void uno::openFilePath()
{
    FolderOpener::instance()->open(buildPath);
}

// Takes effect at the wait loop's next poll, normally within about 20 ms; it does not wait for
// avrdude to end.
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
    qCDebug(lcUpload).noquote() << "output";
    keepOutput(p->readAllStandardOutput()); // read so the pipe never fills; never logged
}

void uno::errorput()
{
    qCDebug(lcUpload).noquote() << "errorput";
    keepOutput(p->readAllStandardError());
}

// Both streams share one buffer in the order they are read, cut from the front. With a limit of
// 10, 8 bytes held and 5 added make 13, and the oldest 3 go.
void uno::keepOutput(const QByteArray &bytes)
{
    outputTail += bytes;
    if (outputTail.size() > kDetailLimit)
        outputTail.remove(0, outputTail.size() - kDetailLimit);
}

// Never returns an empty finding: what UnoDiagnosis cannot place becomes AvrdudeFailed, which
// judgeRun() relies on to recognise a plain timeout. The output is drained first so that avrdude's
// last lines take part.
Finding uno::diagnose(const QString &port)
{
    drainOutput();
    // Looked up by the name the caller gave, while the examination uses the resolved port; an
    // unlisted port yields empty identifiers.
    const PortInfo listed = listedPort(com);
    const PortDiagnosis::Report report
            = PortDiagnosis(diagnosisEnvironment)
                      .examine(port, listed.vendorIdentifier, listed.productIdentifier);
    const Finding finding = UnoDiagnosis::diagnose(AvrdudeOutput(outputTail), report);
    if (!finding.isEmpty())
        return finding;
    return Finding(Finding::AvrdudeFailed,
                   QStringLiteral("avrdude failed for a reason this agent cannot tell; "
                                  "avrdude's own words, if it wrote any, follow"));
}

// Does nothing while the tool runs. Reading empties the pipes, so the calls from both diagnose()
// and fail() add no text twice.
void uno::drainOutput()
{
    if (p->state() == QProcess::NotRunning) { // what is left in the pipes
        keepOutput(p->readAllStandardOutput());
        keepOutput(p->readAllStandardError());
    }
}

// Always returns false, so callers can end with "return fail(...)".
bool uno::fail(const QString &reason, const Finding &why)
{
    drainOutput();
    cause = why.cause;
    qCWarning(lcUpload).noquote() << "upload failed:" << why.logText();
    const QString lead = why.detail + QStringLiteral("\n\n") + reason;
    QByteArray tail = outputTail.trimmed();
    // The last lines whole: avrdude's reason is its last words. The cause,
    // its fix and the reason count towards the bound.
    const int room = kDetailLimit - int(lead.toUtf8().size()) - 2;
    // The 2 taken off above is for the ":\n" joint. With a limit of 100 and a lead of 40 bytes,
    // room is 58: the last 58 bytes are kept, then everything up to the first newline is dropped
    // as a line probably cut in half. Without a newline the piece stays. qMax covers a lead longer
    // than the limit.
    if (tail.size() > room) {
        tail = tail.right(qMax(0, room));
        const int newline = tail.indexOf('\n');
        if (newline >= 0)
            tail = tail.mid(newline + 1);
    }
    detail = tail.isEmpty() ? lead : lead + QStringLiteral(":\n") + QString::fromUtf8(tail);
    return false;
}
