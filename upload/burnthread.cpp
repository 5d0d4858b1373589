#include "burnthread.h"

#include "uploadlog.h"

#include "microbit.h"
#include "onlinecompile.h"
#include "portdiagnosis.h"
#include "settings.h"
#include "uno.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QFutureWatcher>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtConcurrent>

namespace {

// What the page learns beside "post timeout": the server is usually still at
// work (a board's first compile builds its whole core), and it finishes that
// work and keeps it, so a second try is usually quick.
QString compileWaitDetail(int waitMs)
{
    return QStringLiteral("the compile server had not answered after %1 ms; the compile is most "
                          "likely still running there, and the server keeps what it builds, so "
                          "the next try will likely be fast (the agent's compile-wait setting "
                          "sets how long to wait)")
            .arg(waitMs);
}

} // namespace

burnThread::burnThread(
        QString board, QString comNum, int burnType, QString interfaceType, QString code)
    : com(comNum)
    , type(interfaceType)
    , loadFlag(burnType)
    , burnThread_board(board)
    , m_board(UploadKind::boardOf(board))
    , burnThread_code(code)
{}

burnThread::~burnThread()
{
    qCDebug(lcUpload, "~burnThread");
    // The owner destroys a job only once its thread has ended.
    Q_ASSERT(!isRunning());
    myuno.reset();
    mymicrobit.reset();
    m_variantWatch.reset();
    compile.reset();
}

void burnThread::setBoard(QString board)
{
    burnThread_board = board;
    m_board = UploadKind::boardOf(board);
}

void burnThread::setComNum(QString comNum)
{
    com = comNum;
}

void burnThread::setBurnType(int burnType)
{
    loadFlag = burnType;
}

void burnThread::setCode(QString code)
{
    burnThread_code = code;
}

QString burnThread::getBoard()
{
    return burnThread_board;
}

bool burnThread::handles() const
{
    return m_board != UploadKind::Board::Other;
}

bool burnThread::followCompile(const burnThread &lead)
{
    compile.reset();
    postOver.store(false);
    postResult.clear();
    boardKilled.store(false);
    if (!handles())
        return false;
    m_follows = true;
    m_outcome = lead.m_outcome;
    return m_outcome != nullptr;
}

bool burnThread::getHttpFile()
{
    m_follows = false;
    compile.reset();        // drops a request still under way, with its late reply
    m_variantWatch.reset(); // and a detection still under way, with its result
    // A reply judged after its run stopped waiting must not count for this one.
    m_outcome = std::make_shared<CompileOutcome>();
    postOver.store(false);
    postResult.clear();
    boardKilled.store(false);

    if (!handles()) {
        qCDebug(lcUpload).noquote() << "other board";
        return false;
    }
    const QString filesProblem = m_files.problem(burnThread_code.toUtf8().size());
    if (!filesProblem.isEmpty()) {
        // Nothing is sent; the run reports it as a compile that failed.
        qCInfo(lcUpload).noquote() << "sketch files refused:" << filesProblem;
        m_outcome->finish(filesRefusedMessage(), filesProblem, QString());
    } else if (m_board == UploadKind::Board::Microbit) {
        detectMicrobitThenPost();
    } else {
        postCompile(QStringLiteral("arduinouno"), QString());
    }
    return true;
}

void burnThread::detectMicrobitThenPost()
{
    // Listing the volumes statfs()es every mount, and a hung network mount
    // can hold that for minutes: the channels served on this thread must not
    // wait for it. The run waits on m_outcome meanwhile, as for the reply.
    qCDebug(lcUpload).noquote() << "QDir::currentPath()" << m_settings.buildFolder();
    m_variantWatch = std::make_unique<QFutureWatcher<QString>>();
    QFutureWatcher<QString> *watch = m_variantWatch.get();
    connect(watch, &QFutureWatcherBase::finished, this, [this, watch] {
        // A killed run no longer waits for a compile.
        if (boardKilled.load())
            return;
        postCompile(QStringLiteral("microbit"), watch->result());
    });
    watch->setFuture(QtConcurrent::run(&burnThread::microbitVariant, com));
}

void burnThread::postCompile(const QString &boardName, const QString &variant)
{
    const QString folder = m_settings.buildFolder();
    m_postedVariant = variant;
    m_outcome->markRequested();
    compile = std::make_unique<onlineCompile>(boardName, burnThread_code, folder, variant);
    compile->addFiles(m_files);
    compile->setCompileServer(m_settings.compileHost, m_settings.compilePort);
    compile->setCompileToken(m_settings.compileToken);
    compile->post();
    connect(compile->manager,
            &QNetworkAccessManager::finished,
            this,
            &burnThread::onlineCompileFinished);
}

QString burnThread::microbitVariant(const QString &port)
{
    const QString variant = microbit::variantOf(microbit::boardVersion(port));
    if (!variant.isEmpty())
        qCInfo(lcUpload).noquote()
                << "the micro:bit's drive names a V2 board: asking for its image";
    return variant;
}

void burnThread::onlineCompileFinished(QNetworkReply *reply)
{
    postResult = compile->postFinish(reply);
    postOver.store(true, std::memory_order_release);
    m_outcome->finish(postResult, compile->getDetail(), compile->getFilePath(), m_postedVariant);
}

void burnThread::onMicrobitPercentSend(int percent)
{
    Q_EMIT percentSend(com, 23 + percent * 77 / 100);
}

void burnThread::stop()
{
    stopped.store(true);
}

void burnThread::burnThread_kill_board_process()
{
    // The compile reply reaches the run through the main thread, which is
    // the thread that waits for the run to end: the wait must end here.
    if (m_outcome)
        m_outcome->raise(boardKilled);
    else
        boardKilled.store(true);
    if (com.isEmpty())
        return;
    QMutexLocker lock(&unoLock);
    if (m_board == UploadKind::Board::Uno && myuno)
        myuno->processClose();
}

void burnThread::report(const QString &result,
                        const QString &message,
                        const QString &detail,
                        const QString &cause)
{
    Q_EMIT burnResultReport(burnThread_board, loadFlag, type, com, result, message, detail, cause);
}

void burnThread::reportFailure(const QString &message, const Finding &finding, const QString &more)
{
    qCWarning(lcUpload).noquote() << "upload to" << com << "failed:" << finding.logText();
    report(QStringLiteral("fail"),
           message,
           more.isEmpty() ? finding.detail : finding.detail + QStringLiteral("\n\n") + more,
           finding.cause);
}

// A reply judged before the kill counts: the run goes on to its board step,
// which the raised flag then cuts short.
CompileOutcome::Wait burnThread::waitForCompile()
{
    // The wait wakes on the reply itself rather than looking every 20 ms.
    return m_outcome->wait(QDeadlineTimer(m_settings.compileWaitMs), boardKilled);
}

void burnThread::run()
{
    if (com.isEmpty() && UploadKind::writesToBoard(loadFlag)) {
        qCDebug(lcUpload).noquote() << "serial number is error.";
        report(QStringLiteral("fail"), QStringLiteral("interface is none"));
        return;
    }
    unoPort.clear();
    if (m_board == UploadKind::Board::Uno && UploadKind::writesToBoard(loadFlag)) {
        unoPort = uno::portArgument(com);
        if (unoPort.isEmpty()) {
            qCDebug(lcUpload).noquote() << "serial port not found:" << com;
            reportFailure(QStringLiteral("interface not found: ") + com,
                          PortDiagnosis::missing(PortDiagnosis().examine(com)),
                          QString());
            return;
        }
    }
    Q_EMIT percentSend(com, 5);
    switch (waitForCompile()) {
    case CompileOutcome::Wait::TimedOut:
        if (!m_outcome->requested()) {
            // The wait was for the drive: no compile was asked at all.
            reportFailure(QStringLiteral("error in burnHexFile"),
                          Finding(Finding::MicrobitUnresponsive,
                                  QStringLiteral("the micro:bit's drive did not answer within %1 "
                                                 "ms (listing the mounted drives or reading its "
                                                 "DETAILS.TXT hung), so no compile was asked: "
                                                 "unplug the board and plug it in again; a "
                                                 "network drive that does not answer holds the "
                                                 "list of drives too")
                                          .arg(m_settings.compileWaitMs)),
                          QString());
            return;
        }
        report(QStringLiteral("fail"),
               QStringLiteral("post timeout"),
               compileWaitDetail(m_settings.compileWaitMs));
        return;
    case CompileOutcome::Wait::Cancelled:
        // Only a newer command or a page that left ends a run this way; the
        // page that left gets nothing.
        qCDebug(lcUpload).noquote() << "upload cancelled while waiting for its compile";
        report(QStringLiteral("fail"),
               cancelledMessage(),
               QStringLiteral("a newer upload command replaced this upload before its compile "
                              "answered"),
               QLatin1String(Finding::Cancelled));
        return;
    case CompileOutcome::Wait::Replied:
        break;
    }
    // The outcome's lock orders this after the main thread's store.
    postResult = m_outcome->verdict();
    postOver.store(false);
    if (postResult != QLatin1String("ok")) {
        report(QStringLiteral("fail"), postResult, m_outcome->detail());
        return;
    }
    const QString image = m_outcome->image();
    if (m_board == UploadKind::Board::Uno)
        runUno(image);
    else if (m_board == UploadKind::Board::Microbit)
        runMicrobit(image);
    else
        qCDebug(lcUpload).noquote() << "other board:" + burnThread_board;
}

void burnThread::runUno(const QString &image)
{
    {
        QMutexLocker lock(&unoLock);
        myuno = std::make_unique<uno>(com, image, m_settings);
        myuno->setCancelFlag(&boardKilled);
        if (!unoPort.isEmpty())
            myuno->setPortArgument(unoPort);
    }
    Q_EMIT percentSend(com, 23);
    // burnHexFile runs outside the lock: the kill must reach it while it waits.
    if (UploadKind::writesToBoard(loadFlag) && !myuno->burnHexFile()) {
        report(QStringLiteral("fail"),
               QStringLiteral("error in burnHexFile"),
               myuno->failureDetail(),
               myuno->failureCause());
    } else {
        Q_EMIT percentSend(com, 100);
        report(QStringLiteral("ok"), QString());
        if (UploadKind::showsBuildFolder(loadFlag))
            myuno->openFilePath();
    }
    QMutexLocker lock(&unoLock);
    myuno.reset();
}

void burnThread::runMicrobit(const QString &image)
{
    mymicrobit = std::make_unique<microbit>(com, image, m_settings);
    connect(mymicrobit.get(),
            &microbit::microbitPercentSend,
            this,
            &burnThread::onMicrobitPercentSend);
    mymicrobit->setDriveMustMatch(m_driveMustMatch);
    Q_EMIT percentSend(com, 23);
    if (UploadKind::writesToBoard(loadFlag)) {
        if (m_follows)
            mymicrobit->setImageVariant(m_outcome->variant());
        if (mymicrobit->burnHexFile())
            report(QStringLiteral("ok"), QString(), mymicrobit->driveNote());
        else
            report(QStringLiteral("fail"),
                   QStringLiteral("error in burnHexFile"),
                   mymicrobit->failureFinding().detail,
                   mymicrobit->failureFinding().cause);
    } else {
        Q_EMIT percentSend(com, 100);
        report(QStringLiteral("ok"), QString());
        if (UploadKind::showsBuildFolder(loadFlag))
            mymicrobit->openFilePath();
    }
    mymicrobit.reset();
}
