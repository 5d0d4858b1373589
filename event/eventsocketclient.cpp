#include "eventsocketclient.h"

#include "eventlog.h"

#include "burnthread.h"
#include "channelmessage.h"
#include "retiredjobs.h"
#include "uploadbatch.h"
#include "uploadobserver.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// An upload's result as the page reads it, for a single upload and for each
// board of a batch; "detail" and "cause" only where there is one.
QJsonObject burnResultMessage(const QString &funcKey,
                              const QString &board,
                              int burnType,
                              const QString &interfaceType,
                              const QString &port,
                              const QString &result,
                              const QString &message,
                              const QString &detail,
                              const QString &cause)
{
    QJsonObject object;
    object.insert(QStringLiteral("funcKey"), funcKey);
    object.insert(QStringLiteral("board"), board);
    object.insert(QStringLiteral("burnType"), burnType);
    object.insert(QStringLiteral("interfaceType"), interfaceType);
    object.insert(QStringLiteral("interface"), port);
    object.insert(QStringLiteral("result"), result);
    object.insert(QStringLiteral("message"), message);
    if (!detail.isEmpty())
        object.insert(QStringLiteral("detail"), detail);
    if (!cause.isEmpty())
        object.insert(QStringLiteral("cause"), cause);
    return object;
}

} // namespace

eventSocketClient::eventSocketClient() = default;

eventSocketClient::~eventSocketClient()
{
    qCDebug(lcEvent, "~eventSocketClient");
    deleteSocket();
    // Nobody waits here for a job still in a drive call (the page's going,
    // the agent's end): it is told to end and lives on until its thread has.
    m_batch.reset();
    if (burnthread) {
        RetiredJobs::retire(std::move(burnthread));
    }
}

void eventSocketClient::processTextMessage(QString message)
{
    const std::optional<QJsonObject> parsed = ChannelMessage::parse(message, &m_messageLog);
    if (!parsed)
        return;
    const QJsonObject &object = *parsed;
    const QString funcKey = object.value(QStringLiteral("funcKey")).toString();
    if (funcKey == QLatin1String("burnToboard"))
        handleBurnCommand(object);
    else if (funcKey == QLatin1String("burnToboards"))
        handleBatchCommand(object);
    else if (m_messageLog.take(lcEvent, "不需要的json数据", message.size()))
        qCDebug(lcEvent).noquote() << "不需要的json数据";
}

bool eventSocketClient::jobRunning() const
{
    return (burnthread && burnthread->isRunning()) || (m_batch && m_batch->isRunning());
}

bool eventSocketClient::endBatch(const char *command)
{
    if (!m_batch)
        return true;
    if (m_batch->isRunning() && m_batch->isMicrobit()) {
        qCDebug(lcEvent).noquote() << command << "dropped: a micro:bit batch runs";
        return false;
    }
    m_batch->end(); // its boards' results go out first
    m_batch.reset();
    return true;
}

namespace {

QString decodedCode(const QJsonObject &command)
{
    const QByteArray codeBytes
            = QByteArray::fromBase64(command.value(QStringLiteral("code")).toString().toUtf8());
    // The sketch is the text up to the first zero byte (the array always ends in one).
    return QString::fromUtf8(codeBytes.constData());
}

} // namespace

void eventSocketClient::handleBatchCommand(const QJsonObject &command)
{
    UploadBatch::Command batch;
    batch.board = command.value(QStringLiteral("board")).toString();
    batch.interfaceType = command.value(QStringLiteral("interfaceType")).toString();
    batch.burnType = command.value(QStringLiteral("burnType")).toInt();
    batch.code = decodedCode(command);
    batch.files = SketchFiles::fromJson(command.value(QStringLiteral("files")));
    for (const QJsonValue &port : command.value(QStringLiteral("interfaces")).toArray())
        batch.ports.append(port.toString());
    const int id = command.value(QStringLiteral("id")).toInt();

    if (burnthread && isRunningUnreported()) {
        if (burnthread->board() == UploadKind::Board::Microbit) {
            qCDebug(lcEvent).noquote() << "burnToboards dropped: a micro:bit job runs";
            return;
        }
        endJob();
    }
    // The replaced upload's loan ends before the batch borrows its ports.
    m_loan = PortLoans::Loan();
    if (!endBatch("burnToboards"))
        return;
    m_batch = std::make_unique<UploadBatch>(batch, m_settings);
    // The page's own id comes back with every message, so that a replaced
    // batch's late results never pass for this one's.
    connect(m_batch.get(),
            &UploadBatch::boardProgress,
            this,
            [this, id](QString port, int percent) { sendBatchProgress(id, port, percent); });
    connect(m_batch.get(),
            &UploadBatch::boardResult,
            this,
            [this, id](QString board,
                       int burnType,
                       QString interfaceType,
                       QString port,
                       QString result,
                       QString message,
                       QString detail,
                       QString cause) {
                sendBatchResult(
                        id, board, burnType, interfaceType, port, result, message, detail, cause);
            });
    m_batch->start();
}

void eventSocketClient::sendBatchProgress(int id, const QString &port, int percent)
{
    if (m_observer)
        m_observer->observeProgress(port, percent);
    QJsonObject message;
    message.insert(QStringLiteral("funcKey"), QStringLiteral("burnPercent"));
    message.insert(QStringLiteral("percent"), percent);
    message.insert(QStringLiteral("message"), QString());
    message.insert(QStringLiteral("interface"), port);
    message.insert(QStringLiteral("id"), id);
    sendJson(message);
}

void eventSocketClient::sendBatchResult(int id,
                                        const QString &board,
                                        int burnType,
                                        const QString &interfaceType,
                                        const QString &port,
                                        const QString &result,
                                        const QString &message,
                                        const QString &detail,
                                        const QString &cause)
{
    if (m_observer)
        m_observer->observeResult(board, port, result, message, detail);
    QJsonObject object = burnResultMessage(QStringLiteral("burnToboards"),
                                           board,
                                           burnType,
                                           interfaceType,
                                           port,
                                           result,
                                           message,
                                           detail,
                                           cause);
    object.insert(QStringLiteral("id"), id);
    sendJson(object);
}

void eventSocketClient::handleBurnCommand(const QJsonObject &command)
{
    const QString board = command.value(QStringLiteral("board")).toString();
    const QString port = command.value(QStringLiteral("interface")).toString();
    const QString interfaceType = command.value(QStringLiteral("interfaceType")).toString();
    const QString code = decodedCode(command);
    const int burnType = command.value(QStringLiteral("burnType")).toInt();

    if (!endBatch("burnToboard"))
        return;
    if (!burnthread) {
        createJob(board, port, burnType, interfaceType, code);
    } else if (isRunningUnreported()) {
        if (burnthread->board() == UploadKind::Board::Microbit) {
            // A micro:bit copy cannot be cut short; the command is dropped.
            qCDebug(lcEvent).noquote() << "burnToboard dropped: a micro:bit job runs";
            return;
        }
        endJob();
        burnthread.reset();
        createJob(board, port, burnType, interfaceType, code);
    } else {
        // The re-used job keeps the interface type of the command that created it.
        burnthread->setBoard(board);
        burnthread->setComNum(port);
        burnthread->setBurnType(burnType);
        burnthread->setCode(code);
    }
    burnthread->setFiles(SketchFiles::fromJson(command.value(QStringLiteral("files"))));
    if (burnthread->getHttpFile()) {
        // avrdude needs the board's port: a serial monitor of this agent that
        // holds it lends it for the upload.
        ++m_runsStarted;
        m_loan = PortLoans::Loan(); // a replaced run's loan ends before this one borrows
        if (burnthread->board() == UploadKind::Board::Uno && UploadKind::writesToBoard(burnType))
            m_loan = PortLoans::borrow(port);
        m_loanRun = m_runsStarted;
        burnthread->start();
    }
}

void eventSocketClient::createJob(const QString &board,
                                  const QString &port,
                                  int burnType,
                                  const QString &interfaceType,
                                  const QString &code)
{
    burnthread = std::make_unique<burnThread>(board, port, burnType, interfaceType, code);
    burnthread->setSettings(m_settings);
    connect(burnthread.get(), &burnThread::percentSend, this, &eventSocketClient::onPercentSend);
    connect(burnthread.get(),
            &burnThread::burnResultReport,
            this,
            &eventSocketClient::onBurnResultReport);
}

bool eventSocketClient::isRunningUnreported()
{
    // A run that has sent its result only returns from its thread: a page
    // that answers the result at once is not dropped for that moment.
    if (burnthread->isRunning() && m_runsReported == m_runsStarted)
        burnthread->wait(QDeadlineTimer(kEndingWaitMs));
    return burnthread->isRunning();
}

void eventSocketClient::endJob()
{
    if (!burnthread->isRunning())
        return;
    burnthread->burnThread_kill_board_process();
    burnthread->wait();
}

void eventSocketClient::onPercentSend(QString com, int percent)
{
    if (m_observer)
        m_observer->observeProgress(com, percent);
    Q_UNUSED(com) // the page knows its port; progress never names it
    QJsonObject message;
    message.insert(QStringLiteral("funcKey"), QStringLiteral("burnPercent"));
    message.insert(QStringLiteral("percent"), percent);
    message.insert(QStringLiteral("message"), QString());
    sendJson(message);
}

void eventSocketClient::onBurnResultReport(QString board,
                                           int burnType,
                                           QString interfaceType,
                                           QString port,
                                           QString result,
                                           QString message,
                                           QString detail,
                                           QString cause)
{
    // Every run reports once, in the order the runs started: this result ends
    // the loan of its own run, not that of a later one.
    if (++m_runsReported == m_loanRun)
        m_loan = PortLoans::Loan();
    if (m_observer)
        m_observer->observeResult(board, port, result, message, detail);
    sendJson(burnResultMessage(QStringLiteral("burnToboard"),
                               board,
                               burnType,
                               interfaceType,
                               port,
                               result,
                               message,
                               detail,
                               cause));
}
