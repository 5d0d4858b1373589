/*
 * Carries bytes between one page's web socket and one serial worker, with a brake in each
 * direction. Commands from the page are dispatched by funcKey and end in an open, a close or
 * writeToPort(), which stops reading from the page while the worker has too much to write. Port
 * bytes arrive by signal and leave through sendCounted(), whose queue of frame ends lets
 * onBytesWritten() tell the worker how many of them the page's socket has written. The same queue
 * drives the stall timer that ends in giveUp(). m_serial, m_openCommand and m_lent together say
 * whether the port is open, lent to an upload or gone, and have to change together.
 */
#include "passthsocketclient.h"

#include "passthlog.h"

#include "base64.h"
#include "channelmessage.h"
#include "heldports.h"
#include "holdablesocket.h"
#include "serial.h"

#include <QDebug>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>

namespace {

// Size of the unmasked frame that carries a message, text or binary, of
// `payload` bytes.
qint64 frameSize(qint64 payload)
{
    // Two bytes of header, then a longer length field for larger payloads: 125 bytes make a frame
    // of 127, 126 make 130, and 65536 make 65546. The sum has to match what the socket reports as
    // written, or the queue in onBytesWritten() drifts.
    return payload + 2 + (payload > 125 ? (payload > 0xffff ? 8 : 2) : 0);
}

// The bytes as text up to the first zero byte, cut to kLoggedChars, and
// their size: a page may write megabytes, and binary, on every message.
QString writeLogLine(const QByteArray &data)
{
    constexpr int kLoggedChars = 64;
    // No character takes more than four bytes: what lies beyond is never shown.
    const uint scanned = uint(std::min<qint64>(data.size(), kLoggedChars * 4 + 4));
    // At most 260 bytes are decoded. A character split at that edge falls beyond the 64 that are
    // kept, so the cut does not show in the log.
    QString text = QString::fromUtf8(data.left(int(qstrnlen(data.constData(), scanned))));
    const bool cut = text.size() > kLoggedChars;
    if (cut) // never half a surrogate pair
        text.truncate(text.at(kLoggedChars - 1).isHighSurrogate() ? kLoggedChars - 1
                                                                  : kLoggedChars);
    // The size is that of the whole data, so text that ended at a zero byte still shows its loss:
    // the five bytes a, b, 0, c, d are logged as "ab (5 bytes)".
    return text + (cut ? QStringLiteral("... (") : QStringLiteral(" ("))
           + QString::number(data.size()) + QStringLiteral(" bytes)");
}

// How long a page that was given up on has to take its last messages (the
// "closeSerial" that says why, and the close frame) before it is cut off.
constexpr int kGivenUpGraceMs = 10000;

} // namespace

// Registering as a lender is what lets an upload reach lend() and takeBack(); the destructor has
// to undo it. The timer is single-shot because sendCounted() and onBytesWritten() start it anew
// whenever a wait begins or makes progress.
passthSocketClient::passthSocketClient()
{
    PortLoans::addLender(this);
    m_stallTimer.setSingleShot(true);
    connect(&m_stallTimer, &QTimer::timeout, this, &passthSocketClient::giveUp);
}

// The mark reaches a worker only when openSerial() creates one, so a change does not touch a
// worker that exists already.
void passthSocketClient::setFlow(qint64 highMark, int stalledPageSeconds)
{
    m_highMark = highMark;
    m_stalledPageSeconds = stalledPageSeconds;
}

// Leaves the lender list first, so that no upload asks a client that is being torn down. The
// worker is ended by hand because m_serial is declared before the private members and would
// otherwise outlive them, while its signals lead to code that uses them.
passthSocketClient::~passthSocketClient()
{
    qCDebug(lcPassth, "~passthSocketClient");
    PortLoans::removeLender(this);
    deleteSocket();
    m_serial.reset();
}

void passthSocketClient::setSocket(QWebSocket *socket)
{
    ChannelClient::setSocket(socket);
    connect(socket, &QWebSocket::bytesWritten, this, &passthSocketClient::onBytesWritten);
    connect(socket,
            &QWebSocket::binaryMessageReceived,
            this,
            &passthSocketClient::processBinaryMessage);
}

// The close result is ignored, as there is no page left to tell.
void passthSocketClient::socketDisconnected()
{
    if (m_serial)
        m_serial->closeSerialPort(QString());
    ChannelClient::socketDisconnected();
}

// A message that does not parse, or whose funcKey is unknown, gets no reply; it is at most logged,
// when m_messageLog allows the line.
void passthSocketClient::processTextMessage(QString message)
{
    const std::optional<QJsonObject> parsed = ChannelMessage::parse(message, &m_messageLog);
    if (!parsed)
        return;
    const QJsonObject &object = *parsed;
    const QString funcKey = object.value(QStringLiteral("funcKey")).toString();
    if (funcKey == QLatin1String("openSerial"))
        openSerial(object);
    else if (funcKey == QLatin1String("closeSerial"))
        closeSerial(object);
    else if (funcKey == QLatin1String("serialWrite"))
        serialWrite(object);
    else if (m_messageLog.take(lcPassth, "不需要的数据", message.size()))
        qCDebug(lcPassth).noquote() << "不需要的数据";
}

// Answers every open request with one openSerial report that repeats the page's port, portType and
// id. Fields missing from the command read as an empty string or 0.
void passthSocketClient::openSerial(const QJsonObject &command)
{
    const QString port = command.value(QStringLiteral("port")).toString();
    const QString portType = command.value(QStringLiteral("portType")).toString();
    const int baudRate = command.value(QStringLiteral("baudRate")).toInt();
    const int id = command.value(QStringLiteral("id")).toInt();

    // While lent, the worker still exists but its port is closed for the upload; going on would
    // try to open the port under it.
    if (m_lent) {
        QJsonObject reply = serialReport(QStringLiteral("openSerial"),
                                         portType,
                                         port,
                                         QStringLiteral("fail"),
                                         QStringLiteral("打开失败"),
                                         id);
        reply.insert(QStringLiteral("detail"),
                     QStringLiteral("the port is lent to an upload; this connection gets it "
                                    "back when the upload is over"));
        sendJson(reply);
        return;
    }
    // An existing worker is kept as it is: this command's baud rate, type and id do not reach it,
    // and openSerialPort() decides what the request means for it.
    if (m_serial) {
        qCDebug(lcPassth).noquote() << "dddddd";
    } else {
        qCDebug(lcPassth).noquote() << "dddddd2";
        m_serial = std::make_unique<serial>(port, portType, baudRate, id);
        m_serial->setMarks(m_highMark, m_highMark / 4);
        connect(m_serial.get(),
                &serial::serialUnFinded,
                this,
                &passthSocketClient::onSerialUnFinded);
        connect(m_serial.get(), &serial::sendSerialMsg, this, &passthSocketClient::onSendSerialMsg);
        // The counterpart of the hold in writeToPort(): without it a page once held would stay so
        // until the worker is dropped.
        connect(m_serial.get(), &serial::roomToWrite, this, [this] { holdPage(false); });
    }

    const auto fail = [&](const QString &text, const QString &detail = QString()) {
        qCDebug(lcPassth).noquote() << text;
        QJsonObject reply = serialReport(
                QStringLiteral("openSerial"), portType, port, QStringLiteral("fail"), text, id);
        if (!detail.isEmpty()) {
            qCDebug(lcPassth).noquote() << "open failed:" << detail;
            reply.insert(QStringLiteral("detail"), detail);
        }
        sendJson(reply);
    };
    switch (m_serial->openSerialPort(port)) {
    case serial::kDone: {
        qCDebug(lcPassth).noquote() << "open ok";
        // Kept only after a successful open, since lend() takes an empty command to mean that
        // there is nothing to lend, and takeBack() reopens from it.
        m_openCommand = command;
        // Only JSON true asks: a page that says nothing hears exactly what it always did.
        m_binary = command.value(QStringLiteral("binary")).toBool();
        QJsonObject reply = serialReport(
                QStringLiteral("openSerial"), portType, port, QStringLiteral("ok"), {}, id);
        if (m_binary)
            reply.insert(QStringLiteral("binary"), true);
        sendJson(reply);
        // Started only now, so the page has the reply before any data.
        startWorker();
        break;
    }
    // In this case and the next the worker stays, because the request failed but the port opened
    // earlier is still in use.
    case serial::kAlready:
        fail(QStringLiteral("串口已被当前连接打开"));
        break;
    case serial::kNotThisPort:
        fail(QStringLiteral("打开的串口号错误，一个连接只能打开一个串口"));
        break;
    default:
        // The error text is read from the worker, so the reply has to come before the drop.
        // Dropping it lets the next open build a worker with its own baud rate and type.
        fail(QStringLiteral("打开失败"), m_serial->openError());
        dropWorker();
        break;
    }
}

// Answers with one closeSerial report. The worker is dropped after a close that succeeded or
// failed outright, but stays when it was already closed or the page named another port.
void passthSocketClient::closeSerial(const QJsonObject &command)
{
    const QString port = command.value(QStringLiteral("port")).toString();
    const QString portType = command.value(QStringLiteral("portType")).toString();
    const int id = command.value(QStringLiteral("id")).toInt();

    const auto fail = [&](const QString &text) {
        qCDebug(lcPassth).noquote() << text;
        serialJsonReport(
                QStringLiteral("closeSerial"), portType, port, QStringLiteral("fail"), text, id);
    };
    if (!m_serial) {
        fail(QStringLiteral("该websocket连接未打开串口"));
        return;
    }
    if (m_lent) { // the page lets go of what an upload has borrowed
        // lend() has already closed the port, so only the claim to it is given up: with m_lent
        // cleared, a later takeBack() returns at once and does not reopen the port.
        m_lent = false;
        m_openCommand = QJsonObject();
        dropWorker();
        serialJsonReport(
                QStringLiteral("closeSerial"), portType, port, QStringLiteral("ok"), {}, id);
        return;
    }
    m_openCommand = QJsonObject();
    switch (m_serial->closeSerialPort(port)) {
    case serial::kDone:
        qCDebug(lcPassth).noquote() << "close ok";
        serialJsonReport(
                QStringLiteral("closeSerial"), portType, port, QStringLiteral("ok"), {}, id);
        dropWorker();
        break;
    case serial::kAlready:
        fail(QStringLiteral("串口已被当前连接关闭"));
        break;
    case serial::kNotThisPort:
        fail(QStringLiteral("该串口未在本连接中打开"));
        break;
    default:
        fail(QStringLiteral("关闭失败"));
        dropWorker();
        break;
    }
}

// The JSON form of a write: the data is Base64 text, and the page gets no reply. Decoded, it takes
// the same path as a binary message.
void passthSocketClient::serialWrite(const QJsonObject &command)
{
    writeToPort(Base64::decode(command.value(QStringLiteral("data")).toString().toUtf8()));
}

void passthSocketClient::processBinaryMessage(const QByteArray &data)
{
    // m_binary keeps the answer of the last successful open even after a close, so the worker has
    // to be tested as well.
    if (!m_serial || !m_binary) {
        if (m_messageLog.take(lcPassth, "binary message dropped", data.size()))
            qCDebug(lcPassth).noquote()
                    << "binary message dropped: the port was not opened with \"binary\": true";
        return;
    }
    writeToPort(data);
}

void passthSocketClient::writeToPort(const QByteArray &data)
{
    if (m_messageLog.take(lcPassth, "serialWrite", data.size()))
        qCDebug(lcPassth).noquote() << writeLogLine(data);
    if (!m_serial) {
        if (m_messageLog.take(lcPassth, "serialWrite: no open port"))
            qCDebug(lcPassth).noquote() << "serialWrite: this connection holds no open port";
        return;
    }
    // Counted before the write, so the page's traffic includes bytes that the worker does not take
    // at once.
    if (FlowCounters *flow = m_serial->flow())
        flow->countFromPage(data.size());
    // Past the mark the page's further messages wait in its own buffers
    // (and the socket's) until the port has taken most of what waits here.
    if (!m_serial->writeSerial(data))
        holdPage(true);
}

void passthSocketClient::startWorker()
{
    // Messages from an earlier worker may still sit in the socket, and onBytesWritten() will
    // report them to the new one. With 3000 such bytes the new backlog starts at 3000 and falls to
    // 0 as they are written; starting from 0 it would be reduced by bytes it had not counted. It
    // has to be set before the thread runs.
    m_serial->setPageBacklog(m_unwrittenSerial);
    m_serial->start();
}

void passthSocketClient::dropWorker(bool later)
{
    // release() empties m_serial at once, so the other methods see no port although the object
    // lives on until the event loop deletes it.
    if (later)
        m_serial.release()->deleteLater();
    else
        m_serial.reset();
    // A dropped worker can no longer signal roomToWrite, so a page it held has to be let go here.
    holdPage(false);
}

void passthSocketClient::serialJsonReport(
        QString funcKey, QString portType, QString port, QString result, QString message, int id)
{
    sendJson(serialReport(funcKey, portType, port, result, message, id));
}

// Builds the report without sending it, so that callers can add keys such as "detail" or "binary"
// first; serialJsonReport() is the form for those with nothing to add.
QJsonObject passthSocketClient::serialReport(const QString &funcKey,
                                             const QString &portType,
                                             const QString &port,
                                             const QString &result,
                                             const QString &message,
                                             int id)
{
    QJsonObject report;
    report.insert(QStringLiteral("funcKey"), funcKey);
    report.insert(QStringLiteral("portType"), portType);
    report.insert(QStringLiteral("port"), port);
    report.insert(QStringLiteral("result"), result);
    report.insert(QStringLiteral("message"), message);
    report.insert(QStringLiteral("id"), id);
    return report;
}

// Both forms count the port's own bytes, not the size of the message: 100 port bytes count as 100
// even inside a longer JSON text. The worker is later credited with the same figure.
void passthSocketClient::onSendSerialMsg(QByteArray msg, int id)
{
    if (m_serial && m_serial->flow())
        m_serial->flow()->countToPage(msg.size());
    if (m_binary)
        sendCounted(msg, msg.size(), Frame::Binary);
    else
        sendCounted(ChannelMessage::serialData(msg, id), msg.size());
}

// Lends only when this client has an open on record, both names lead to the same device and that
// device is held. Returning true means that the port is closed and m_lent is set; any refusal
// leaves m_lent as it was.
bool passthSocketClient::lend(const QString &portName)
{
    if (m_lent || !m_serial || m_openCommand.isEmpty())
        return false;
    const QString held = m_openCommand.value(QStringLiteral("port")).toString();
    const QString device = HeldPorts::deviceOf(held);
    if (device != HeldPorts::deviceOf(portName) || !HeldPorts::isHeld(device))
        return false;
    // Only the port is closed. The worker and m_openCommand stay, so takeBack() can reopen with
    // the same settings and the page need not ask again.
    if (m_serial->closeSerialPort(QString()) != serial::kDone)
        return false;
    m_lent = true;
    qCDebug(lcPassth).noquote() << "port lent to an upload:" << held;
    return true;
}

// Does nothing if the page closed the port, or was given up on, during the loan. On success the
// page is told nothing; on failure the claim is dropped.
void passthSocketClient::takeBack()
{
    if (!m_lent)
        return;
    m_lent = false;
    const QString port = m_openCommand.value(QStringLiteral("port")).toString();
    if (m_serial && m_serial->openSerialPort(port) == serial::kDone) {
        qCDebug(lcPassth).noquote() << "port taken back after the upload:" << port;
        startWorker();
        return;
    }
    // Gone, or taken by another program meanwhile: as when a device goes away.
    qCDebug(lcPassth).noquote() << "port not taken back after the upload:" << port
                                << (m_serial ? m_serial->openError() : QString());
    // The same report that onSerialUnFinded() sends, so a page needs no separate handling for a
    // loan that ended badly.
    serialJsonReport(QStringLiteral("closeSerial"),
                     m_openCommand.value(QStringLiteral("portType")).toString(),
                     port,
                     QStringLiteral("ok"),
                     QStringLiteral("device not find"),
                     m_openCommand.value(QStringLiteral("id")).toInt());
    m_openCommand = QJsonObject();
    dropWorker();
}

void passthSocketClient::onSerialUnFinded(QString com, QString type, int id)
{
    // The worker may have been dropped before its notice is handled.
    if (!m_serial)
        return;
    m_openCommand = QJsonObject();
    // Only a close that took effect here is reported to the page; the other results are just
    // logged, and the worker is dropped in each case.
    const int result = m_serial->closeSerialPort(QString());
    if (result == serial::kDone) {
        qCDebug(lcPassth).noquote() << "close ok2";
        serialJsonReport(QStringLiteral("closeSerial"),
                         type,
                         com,
                         QStringLiteral("ok"),
                         QStringLiteral("device not find"),
                         id);
    } else if (result == serial::kAlready) {
        qCDebug(lcPassth).noquote() << "串口已被当前网页关闭2";
    } else {
        qCDebug(lcPassth).noquote() << "关闭失败，串口被占用2";
    }
    // We are inside the worker's own error notification.
    dropWorker(true);
}

// Replies carry no port bytes, so they do not count towards the serial marks, yet they do queue
// and can start the stall timer.
void passthSocketClient::sendText(const QByteArray &utf8)
{
    sendCounted(utf8, 0);
}

void passthSocketClient::sendCounted(const QByteArray &payload, qint64 serialBytes, Frame frame)
{
    // After giving up nothing more is queued, so the final report stays the last message.
    if (!m_client || m_givenUp)
        return;
    if (frame == Frame::Binary)
        m_client->sendBinaryMessage(payload);
    else // with its length: the plain form looks for a zero byte through all of it
        m_client->sendTextMessage(QString::fromUtf8(payload.constData(), payload.size()));
    // Each entry holds the running total at which its frame ends. Payloads of 100 and 200 bytes
    // make frames of 102 and 204, so their ends are 102 and 306; once 250 bytes are written, only
    // the first has gone.
    m_sentBytes += frameSize(payload.size());
    m_unwritten.push_back({m_sentBytes, serialBytes});
    m_unwrittenSerial += serialBytes;
    showQueue();
    // A running timer is left alone, or a port that keeps sending would push the deadline on
    // forever while the page takes nothing.
    if (m_stalledPageSeconds > 0 && !m_stallTimer.isActive())
        m_stallTimer.start(m_stalledPageSeconds * 1000);
}

void passthSocketClient::onBytesWritten(qint64 bytes)
{
    m_writtenBytes += bytes;
    qint64 taken = 0;
    // A message counts as taken only when its whole frame is written; a part of one just moves
    // m_writtenBytes on.
    while (!m_unwritten.empty() && m_unwritten.front().end <= m_writtenBytes) {
        taken += m_unwritten.front().serialBytes;
        m_unwritten.pop_front();
    }
    if (m_unwritten.empty()) {
        // The socket's count also holds control frames: starting both
        // counts afresh keeps them from running ahead of the messages.
        m_sentBytes = m_writtenBytes = 0;
        m_stallTimer.stop();
    } else if (m_stalledPageSeconds > 0) {
        m_stallTimer.start(m_stalledPageSeconds * 1000); // the page took some
    }
    // Reduced even when no worker is left to be told, so that the next startWorker() begins with
    // the true backlog.
    m_unwrittenSerial -= taken;
    if (taken > 0 && m_serial)
        m_serial->takenByPage(taken);
    showQueue();
}

void passthSocketClient::showQueue()
{
    // Serial bytes, as the marks count them: read from the port and not yet
    // taken by the page's connection.
    if (m_serial && m_serial->flow())
        m_serial->flow()->setQueuedToPage(m_serial->pageBacklog());
}

// Runs when the stall timer fires. Sending the report below may start that timer again; the
// m_givenUp test makes the second firing harmless.
void passthSocketClient::giveUp()
{
    if (!m_client || m_givenUp)
        return;
    const QString reason
            = QStringLiteral("the page took none of the %1 bytes waiting for it in %2 s")
                      .arg(m_sentBytes - m_writtenBytes)
                      .arg(m_stalledPageSeconds);
    qCDebug(lcPassth).noquote() << "passth connection dropped:" << reason;
    // The port goes first, so another page may have it; this page hears why
    // after what it has not read yet, if it ever reads again.
    if (m_serial && !m_lent && m_serial->closeSerialPort(QString()) == serial::kDone) {
        QJsonObject report
                = serialReport(QStringLiteral("closeSerial"),
                               m_openCommand.value(QStringLiteral("portType")).toString(),
                               m_openCommand.value(QStringLiteral("port")).toString(),
                               QStringLiteral("ok"),
                               QStringLiteral("device not find"),
                               m_openCommand.value(QStringLiteral("id")).toInt());
        report.insert(QStringLiteral("detail"),
                      QStringLiteral("the agent closed the port: ") + reason);
        // Has to be sent before m_givenUp is set, since sendCounted() drops whatever comes after.
        sendJson(report);
    }
    m_openCommand = QJsonObject();
    // Keeps a later takeBack() from reopening the port for a page that is being cut off.
    m_lent = false;
    dropWorker();
    m_givenUp = true;
    QWebSocket *socket = m_client;
    // The socket is the timer's context, so the abort is cancelled if the socket is destroyed
    // sooner, and still happens if this client goes first.
    QTimer::singleShot(kGivenUpGraceMs, socket, &QWebSocket::abort);
    // Last: a connection that ends at once destroys this client inside it.
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                  QStringLiteral("took no data for %1 s").arg(m_stalledPageSeconds));
}

// Passes on only changes of state, so repeated holds need just one release. Where no
// HoldableSocket is found, only the flag changes.
void passthSocketClient::holdPage(bool hold)
{
    if (hold == m_pageHeld)
        return;
    m_pageHeld = hold;
    if (HoldableSocket *socket = HoldableSocket::under(m_client))
        socket->setHeld(hold);
}
