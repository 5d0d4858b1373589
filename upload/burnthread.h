#pragma once

#include "compileoutcome.h"
#include "finding.h"
#include "settings.h"
#include "sketchfiles.h"
#include "uploadkind.h"

#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

class QNetworkReply;
template<typename T>
class QFutureWatcher;
class microbit;
class onlineCompile;
class uno;

// One upload job: compiles a page's sketch on the compile server, then writes
// the image to an Uno or a micro:bit, keeps it, or shows its folder. It lives
// on the main thread; only run() executes on its own thread.
class burnThread : public QThread
{
    Q_OBJECT
public:
    burnThread(QString board, QString comNum, int burnType, QString interfaceType, QString code);
    ~burnThread() override;

    void setBoard(QString board);
    void setComNum(QString comNum);
    void setBurnType(int burnType);
    void setCode(QString code);
    // Main thread, thread not running: a micro:bit run copies only to a
    // drive told to be its port's own (several micro:bits at once).
    void setDriveMustMatch(bool mustMatch) { m_driveMustMatch = mustMatch; }
    // The sketch's other files (tabs), compiled in one folder with the code.
    void setFiles(const SketchFiles &files) { m_files = files; }
    // The result message of a command whose tabs cannot be sent; its detail says why.
    static QString filesRefusedMessage() { return QStringLiteral("sketch files refused"); }
    // The settings its runs use; the defaults unless set. Main thread, thread
    // not running.
    void setSettings(const Settings &settings) { m_settings = settings; }
    QString getBoard();
    // The job's board as the page named it, read once.
    UploadKind::Board board() const { return m_board; }
    QString comNum() const { return com; }

    // Main thread, thread not running: issues the compile request. False for
    // a board this job does not handle; nothing is started then. For a
    // micro:bit it returns at once: which board sits behind the drive is
    // read on a pool thread, and the request follows on the main thread.
    bool getHttpFile();
    // Main thread, thread not running: in place of getHttpFile, this job's
    // run takes the image of `lead`'s compile, so that a batch compiles once.
    // False for a board this job does not handle.
    bool followCompile(const burnThread &lead);
    void onlineCompileFinished(QNetworkReply *reply);
    void onMicrobitPercentSend(int percent);

    void stop();
    // Main thread: ends the run soon. A run still waiting for its compile
    // stops waiting at once, whatever its port; a run's avrdude ends now or
    // is never started. A micro:bit copy under way goes on to its end.
    void burnThread_kill_board_process();

    // The result message of a run that was ended while it waited for its compile.
    static QString cancelledMessage() { return QStringLiteral("cancelled"); }

Q_SIGNALS:
    void percentSend(QString com, int percent);
    // `detail` says why a run failed (the compiler's messages, the cause
    // and its fix, the tool's last lines), else empty; `cause` is the code of
    // a board step's failure ("port-held", "no-bootloader", ...), else empty.
    void burnResultReport(QString board,
                          int burnType,
                          QString interfaceType,
                          QString port,
                          QString result,
                          QString message,
                          QString detail,
                          QString cause);

protected:
    void run() override;

private:
    // "v2" when the details on the drive of the board on `port` name a
    // micro:bit V2, else empty. It
    // lists the mounted volumes and reads the drive: never the main thread.
    static QString microbitVariant(const QString &port);
    // Main thread: reads the variant off the main thread, then posts.
    void detectMicrobitThenPost();
    void postCompile(const QString &boardName, const QString &variant);
    void report(const QString &result,
                const QString &message,
                const QString &detail = QString(),
                const QString &cause = QString());
    // A failure with its cause told apart: the cause's words lead the detail.
    void reportFailure(const QString &message, const Finding &finding, const QString &more);
    CompileOutcome::Wait waitForCompile();
    bool handles() const;
    void runUno(const QString &image);
    void runMicrobit(const QString &image);

    std::atomic<bool> stopped{false};
    QString com;
    QString type;
    int loadFlag;
    bool burnThread_reset = false;
    QString burnThread_board;
    UploadKind::Board m_board; // burnThread_board, read once where it is set
    QString burnThread_code;
    bool m_driveMustMatch = false;
    // Set by followCompile: the image is a batch lead's, built for its board.
    bool m_follows = false;
    // The variant this job's own compile asked for.
    QString m_postedVariant;
    SketchFiles m_files;
    Settings m_settings; // set on the main thread, copied for the run

    // Guards myuno: run() creates and deletes it while the kill may use it.
    QMutex unoLock;
    std::unique_ptr<uno> myuno;
    std::unique_ptr<microbit> mymicrobit;
    std::unique_ptr<onlineCompile> compile;
    // The micro:bit detection of the latest getHttpFile. Dropping it (a new
    // getHttpFile, the job's end) drops its result; the look-up itself goes
    // on in the pool and touches nothing of the job.
    std::unique_ptr<QFutureWatcher<QString>> m_variantWatch;
    // Raised by the kill, through m_outcome: ends the compile wait, and the
    // run's avrdude even before it starts.
    std::atomic<bool> boardKilled{false};
    // The -P argument run() found for com; avrdude gets it without a second look-up.
    QString unoPort;

    // Set (release) once this job's own compile reply is judged and
    // postResult stored; cleared by run() once it has seen the reply.
    std::atomic<bool> postOver{false};
    // The verdict on the reply: "ok", or why the compile failed. A job that
    // follows a batch's lead takes the lead's when its wait ends.
    QString postResult;

    // The compile this run waits for: its own, or a batch's lead's. Replaced
    // by every getHttpFile, so a late reply never counts for the next run.
    std::shared_ptr<CompileOutcome> m_outcome;
};
