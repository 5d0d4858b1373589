#pragma once

#include "finding.h"
#include "portdiagnosis.h"

#include <QObject>
#include <QProcess>
#include <QString>

#include <atomic>
#include <memory>

// Writes an image to an Arduino Uno by running the Arduino installation's
// avrdude on the board's serial port and waiting for it to end.
class Settings;

class uno : public QObject
{
public:
    uno(QString comNum, QString filepath);
    // With the settings of the job that runs it; the other form has the defaults.
    uno(QString comNum, QString filepath, const Settings &settings);
    ~uno() override;

    // Blocks until avrdude has ended; true only for a clean exit with code 0.
    bool burnHexFile();
    void openFilePath();
    // Ends a running avrdude soon; no effect when none runs. Safe from any
    // thread: it only raises a flag that burnHexFile's wait looks at.
    void processClose();
    // A further flag of the caller's that ends the tool like processClose,
    // and keeps it from starting when raised before burnHexFile.
    void setCancelFlag(const std::atomic<bool> *flag) { externalCancel = flag; }

    // avrdude's -P argument for `comNum`, or an empty text when the agent
    // lists no such port: the listed port's device path (its name on
    // Windows), whichever name of it the page gave.
    static QString portArgument(const QString &comNum);
    // The -P argument the caller already found with portArgument(comNum):
    // burnHexFile then hands it on without looking the port up again.
    void setPortArgument(const QString &argument) { knownPort = argument; }

    // Why the last burnHexFile returned false, for the page: the cause and
    // its fix, then what went wrong and the last lines avrdude wrote (at most
    // kDetailLimit bytes). Empty after a success.
    QString failureDetail() const { return detail; }
    // The cause's code ("port-held", "no-bootloader", ...); empty after a success.
    QString failureCause() const { return cause; }
    // Where the diagnosis of a failure reads the machine; tests set their own.
    void setDiagnosisEnvironment(const PortDiagnosis::Environment &environment)
    {
        diagnosisEnvironment = environment;
    }
    static constexpr int kDetailLimit = 8 * 1024;

    // The wait for avrdude to finish; 30000 ms unless a test shortens it.
    void setFinishTimeout(int ms) { finishTimeout = ms; }

private:
    void processError(QProcess::ProcessError error);
    void output();
    void errorput();
    // The steps of burnHexFile: each failure keeps its cause and detail.
    bool failForNoPort();
    QStringList avrdudeArguments(const QString &port) const;
    // The run's verdict once avrdude has ended, or was ended (`ended` false
    // when its time ran out).
    bool judgeRun(bool ended, const QString &program, const QString &port);
    bool failForProcessError(const QString &program, const QString &port);
    bool waitForFinish();
    bool cancelRequested() const;
    void endProcess();
    void keepOutput(const QByteArray &bytes);
    // Always false: keeps the cause and builds the detail from the cause's
    // words, `reason` and avrdude's last lines.
    bool fail(const QString &reason, const Finding &why);
    // The cause the tool's words and the port's state show, or avrdude-failed.
    Finding diagnose(const QString &port);
    void drainOutput();

    QString arduinoPath;
    QString homedir;
    QString buildPath;
    QString filePath;
    std::unique_ptr<QProcess> p;
    QString com;
    QString knownPort;
    bool iserror = false;
    std::atomic<bool> cancelled{false};
    const std::atomic<bool> *externalCancel = nullptr;
    int finishTimeout = 30000;
    QByteArray outputTail; // the last bytes avrdude wrote, both streams
    QString detail;
    QString cause;
    PortDiagnosis::Environment diagnosisEnvironment;
};
