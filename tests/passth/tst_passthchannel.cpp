/*
 * Checks end to end how bytes travel between a serial port and a web page. Most tests start a
 * server on the loopback address, open a pseudo-terminal as the device and connect a page, send an
 * open command, then compare what each end received with what the other sent. Several run once per
 * form, JSON and binary, and take the same path through the helpers. Server, device and test share
 * one thread and its event loop, so waiting is done with macros that keep the loop turning, and
 * whatever would block it runs on a thread of its own.
 */
#include "flowcounters.h"
#include "heldports.h"
#include "holdablesocket.h"
#include "logcapture.h"
#include "messagelog.h"
#include "pageclient.h"
#include "passthsocketclient.h"
#include "passthwebsocketserver.h"
#include "portloans.h"
#include "ptydevice.h"
#include "serial.h"
#include "serialcommands.h"
#include "settings.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSerialPort>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How the port's bytes travel: in "serialData" and "serialWrite" JSON
// messages, or, for a page whose open asked for it, as binary messages.
enum class Form { Json, Binary };

// Builds on the four-argument openCommand and adds the request for binary messages.
QJsonObject
openCommand(const QString &port, const QString &type, const QJsonValue &baud, int id, Form form)
{
    QJsonObject command = openCommand(port, type, baud, id);
    // For JSON the key is left out instead of being sent as false, so those runs cover a page that
    // says nothing about the form.
    if (form == Form::Binary)
        command.insert("binary", true);
    return command;
}

// The data is taken as ready-made text, not as bytes to encode, so that a test can send base64
// with line breaks or foreign characters in it.
QJsonObject writeCommand(const QString &base64)
{
    return {{"funcKey", "serialWrite"}, {"data", base64}};
}

// Tests compare the whole object with this one, so a key too many in a reply fails as surely as a
// wrong value. A failed open's "detail" therefore has to be taken out first, see withoutDetail.
QJsonObject report(const QString &funcKey,
                   const QString &port,
                   const QString &type,
                   const QString &result,
                   const QString &message,
                   int id)
{
    return {{"funcKey", funcKey},
            {"port", port},
            {"portType", type},
            {"result", result},
            {"message", message},
            {"id", id}};
}

// A reply without its "detail", which carries the platform's reason for a
// failed open; `detail` receives that reason.
QJsonObject withoutDetail(QJsonObject reply, QString *detail)
{
    *detail = reply.take("detail").toString();
    // take() removes the key and returns its value; for a reply without the key that value is
    // undefined and `detail` becomes the empty string.
    return reply;
}

// Everything the page received as "serialData" tagged `id`, decoded, in order.
QByteArray streamOf(const PageClient &page, int id)
{
    QByteArray bytes;
    for (const QJsonObject &message : page.messagesWithKey("serialData")) {
        // A message without an id would read as 0 here, so tests open their ports with ids other
        // than 0.
        if (message.value("id").toInt() == id)
            bytes += QByteArray::fromBase64(message.value("message").toString().toLatin1());
    }
    return bytes;
}

// The port's bytes as the page received them in `form`; a binary message
// carries no id: a connection holds one port.
QByteArray streamOf(const PageClient &page, int id, Form form)
{
    if (form == Form::Json)
        return streamOf(page, id);
    // The messages are joined in order of arrival; how the agent cut the stream into messages
    // makes no difference to the result.
    QByteArray bytes;
    for (const QByteArray &message : page.binaryMessages())
        bytes += message;
    return bytes;
}

// Bytes for the port, in `form`.
void writeBytes(PageClient &page, const QByteArray &bytes, Form form)
{
    // JSON carries the bytes as base64 inside a "serialWrite" command, while a binary message is
    // the bytes themselves with no command around them.
    if (form == Form::Json)
        page.sendJson(writeCommand(QString::fromLatin1(bytes.toBase64())));
    else
        page.socket().sendBinaryMessage(bytes);
}

// The open's reply a page that asked for `form` gets.
QJsonObject openReply(const QString &port, const QString &type, int id, Form form)
{
    // The agent confirms binary messages by repeating the key with true; a JSON page gets the
    // plain report, without the key.
    QJsonObject reply = report("openSerial", port, type, "ok", "", id);
    if (form == Form::Binary)
        reply.insert("binary", true);
    return reply;
}

// The same seed gives the same bytes on each run, so a failure can be repeated. `size` has to be a
// multiple of 4.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    // Filled in words of 32 bits: 1 << 20 bytes take 262144 words. A remainder of one to three
    // bytes would stay uninitialized, which is why the size must divide by 4.
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Keeps the log quiet while binary bytes go through the write command's log line.
class QuietLog
{
public:
    // The handler is one for the whole process and installing one returns the one before it, which
    // is kept for the destructor. The lambda captures nothing, as only then does it convert to the
    // plain function pointer Qt asks for.
    QuietLog()
        : m_previous(qInstallMessageHandler(
                [](QtMsgType, const QMessageLogContext &, const QString &) {}))
    {}
    // Puts back the handler found at construction, so objects of this kind and other handler
    // changes have to be undone in the reverse order of their making.
    ~QuietLog() { qInstallMessageHandler(m_previous); }
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;

private:
    QtMessageHandler m_previous;
};

// The three cases of flowControl: a page that takes bytes slowly, a page that stops taking them,
// and a device that does not read what the page writes.
enum class Flow { SlowReader, StoppedReader, UndrainedWriter };

// A thread that is always joined, also when a check fails and returns early.
class JoinedThread
{
public:
    // The thread runs from here on, so what the function captures by reference has to be declared
    // before this object and outlive it.
    template<typename Function>
    explicit JoinedThread(Function function)
        : m_thread(std::move(function))
    {}
    // Blocks until the function returns, as destroying a std::thread that is still joinable ends
    // the program. A function that loops needs a stop flag that is set before this destructor
    // runs.
    ~JoinedThread() { m_thread.join(); }
    JoinedThread(const JoinedThread &) = delete;
    JoinedThread &operator=(const JoinedThread &) = delete;

private:
    std::thread m_thread;
};

// A page in a thread of its own, so the agent never waits for it, that
// pauses `pauseMs` after each message it takes and lets its socket read
// ahead only a little: what it has not taken pushes back on the agent.
class PacedPage
{
public:
    // QThread::create only prepares the thread. m_thread is the first member, so the mutex, the
    // flags and the lists do not exist yet at this point.
    PacedPage(quint16 port, int pauseMs)
        : m_thread(QThread::create([this, port, pauseMs] { run(port, pauseMs); }))
    {
        // Started in the body, when every member has been constructed, because run() uses them at
        // once.
        m_thread->start();
    }
    ~PacedPage()
    {
        // The flag is polled by the outbox timer in run(), which then leaves the loop. Waiting for
        // the thread afterwards keeps the members alive until run() has stopped using them.
        m_quit = true;
        m_thread->wait();
    }
    PacedPage(const PacedPage &) = delete;
    PacedPage &operator=(const PacedPage &) = delete;

    // Turns false again once the connection is lost, so it answers whether the page is connected
    // now, not whether it ever was.
    bool isOpen() const { return m_open && !m_closed; }
    // Only queues the command, since the socket belongs to the page's thread and must not be used
    // from the caller's. Call it once isOpen() is true: the timer tries each command a single time
    // and then forgets it.
    void send(const QJsonObject &command)
    {
        QMutexLocker lock(&m_mutex);
        m_outbox.append(QJsonDocument(command).toJson(QJsonDocument::Compact));
    }
    // The first reply with this "funcKey", or an empty object.
    QJsonObject reply(const QString &funcKey) const
    {
        QMutexLocker lock(&m_mutex);
        for (const QJsonObject &reply : m_replies)
            if (reply.value("funcKey").toString() == funcKey)
                return reply;
        return {};
    }
    // What arrived in `form`, tagged `id` when it came as JSON.
    qint64 streamSize(int id, Form form) const { return stream(id, form).size(); }
    // Returns a copy made under the lock, so the caller can compare it while the page's thread
    // goes on appending. For binary the id is ignored.
    QByteArray stream(int id, Form form) const
    {
        QMutexLocker lock(&m_mutex);
        return form == Form::Binary ? m_binaryStream : m_streams.value(id);
    }
    bool isClosed() const { return m_closed; }

private:
    // Runs on the page's own thread. Loop, socket and timer are created here so that they belong
    // to that thread and their handlers run on it.
    void run(quint16 port, int pauseMs)
    {
        QEventLoop loop;
        QWebSocket socket;
        // A bounded buffer makes the socket stop reading when the page falls behind, so the
        // kernel's buffers fill up and the sender notices. Unbounded, the socket would take in
        // everything and the page would not look slow.
        socket.setReadBufferSize(256 * 1024); // more than one message: Qt reads frames whole
        QObject::connect(&socket, &QWebSocket::connected, [&] { m_open = true; });
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { m_closed = true; });
        // Bytes and replies are kept apart: "serialData" is decoded and added to its id's stream,
        // and any other message goes to the list that reply() searches.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            QMutexLocker lock(&m_mutex);
            if (message.value("funcKey").toString() == QLatin1String("serialData"))
                m_streams[message.value("id").toInt()]
                        += QByteArray::fromBase64(message.value("message").toString().toLatin1());
            else
                m_replies.append(message);
            // Unlocked before the pause, so the test can look at the stream while the page is
            // busy. The pause blocks this thread's event loop on purpose: meanwhile nothing more
            // is read from the socket.
            lock.unlock();
            QThread::msleep(pauseMs); // the page's own work between two messages
        });
        // Takes the lock and pauses as for text, so both forms are read at the same pace per
        // message.
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [&](const QByteArray &data) {
            QMutexLocker lock(&m_mutex);
            m_binaryStream += data;
            lock.unlock();
            QThread::msleep(pauseMs);
        });
        QTimer outbox;
        // The one place where commands leave and where the end is noticed. Both depend on the loop
        // turning, so a pause in a message handler delays them too.
        QObject::connect(&outbox, &QTimer::timeout, [&] {
            QMutexLocker lock(&m_mutex);
            for (const QByteArray &text : qAsConst(m_outbox))
                socket.sendTextMessage(QString::fromUtf8(text));
            m_outbox.clear();
            // Checked after the queue is flushed, so commands queued before the destructor ran are
            // still handed to the socket.
            if (m_quit)
                loop.quit();
        });
        outbox.start(5);
        socket.open(loopbackUrl(port));
        loop.exec();
    }

    std::unique_ptr<QThread> m_thread;
    // The flags are written on one thread and read on another without the mutex, hence atomic.
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_quit{false};
    // Guards the outbox, the replies and both kinds of stream; mutable because const readers lock
    // it as well.
    mutable QMutex m_mutex;
    QList<QByteArray> m_outbox;
    QList<QJsonObject> m_replies;
    // Keyed by the id of the open that the bytes are tagged with.
    QHash<int, QByteArray> m_streams;
    QByteArray m_binaryStream;
};

} // namespace

// Lets test tables hold these enums as column values for addColumn and QFETCH. The macro
// specializes a Qt template and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Flow)
Q_DECLARE_METATYPE(Form)

class tst_passthChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The agent opens only the ports it lists: these list the pseudo-terminals.
    void initTestCase() { PtyDevice::listLiveDevices(); }
    // Qt Test calls a slot ending in _data first and then runs the slot of the same name once for
    // each row it added.
    void deviceBytesReachPageExactly_data();
    void deviceBytesReachPageExactly();
    void pageBytesReachDeviceInOrder_data();
    void pageBytesReachDeviceInOrder();
    void binaryFramesOnlyWhenAsked_data();
    void binaryFramesOnlyWhenAsked();
    void countersFollowTheTraffic_data();
    void countersFollowTheTraffic();
    void repeatedMessagesAreSummedUp_data();
    void repeatedMessagesAreSummedUp();
    void portLentToAnUploadComesBack_data();
    void portLentToAnUploadComesBack();
    void serialWriteDecoding_data();
    void serialWriteDecoding();
    void openReplies_data();
    void openReplies();
    void closeReplies_data();
    void closeReplies();
    void twoClosesThenReopenWithNewPortAndBaud();
    void twoPagesContendForOnePort();
    void failedOpenSaysWhy_data();
    void failedOpenSaysWhy();
    void onlyListedPortsOpen_data();
    void onlyListedPortsOpen();
    void deviceLossIsReported();
    void flowControl_data();
    void flowControl();

private:
    // One row per form, for tests whose rows are only that.
    static void bothForms();
    std::unique_ptr<passthWebSocketServer> makeServer();
    // The port a table row names: "A" or "B", "a" for A in other letter case,
    // "missing" for a path with no device behind it, anything else the empty name.
    static QString portNamed(const QString &code, const PtyDevice &a, const PtyDevice &b);
    static bool portFree(const QString &name);
    static bool openRaw(QTcpSocket &socket, quint16 port, const QJsonObject &command);
};

// The codes let a static table name ports whose real names are known only once the devices exist.
QString tst_passthChannel::portNamed(const QString &code, const PtyDevice &a, const PtyDevice &b)
{
    if (code == "A")
        return a.portName();
    if (code == "B")
        return b.portName();
    // File names are case-sensitive here, so the upper-case spelling names a different port, which
    // the replies have to show.
    if (code == "a")
        return a.portName().toUpper();
    if (code == "missing")
        return QStringLiteral("/dev/boardlink-no-such-port");
    return QString();
}

// Port 0 lets the system choose a free one, so tests do not clash with a running agent; they ask
// serverPort() for the number. Returns null when the server could not listen.
std::unique_ptr<passthWebSocketServer> tst_passthChannel::makeServer()
{
    WebSocketListener::Options options;
    options.addresses = {QHostAddress(QHostAddress::LocalHost)};
    auto server = std::make_unique<passthWebSocketServer>(0, options);
    // The move is needed because the conditional yields a new unique_ptr, which cannot be copied
    // from `server`.
    return server->isListening() ? std::move(server) : nullptr;
}

// QSerialPort opens a port exclusively, so the attempt fails while someone else holds it. The
// probe closes the port again as it is destroyed, leaving it as free as it was found.
bool tst_passthChannel::portFree(const QString &name)
{
    QSerialPort probe(name);
    return probe.open(QIODevice::ReadWrite);
}

void tst_passthChannel::bothForms()
{
    QTest::addColumn<Form>("form");
    QTest::newRow("json") << Form::Json;
    QTest::newRow("binary") << Form::Binary;
}

void tst_passthChannel::deviceBytesReachPageExactly_data()
{
    bothForms();
}

// Sends bytes that a text path would spoil, followed by a fast megabyte, and expects the very same
// sequence at the page. Afterwards it looks at the shape of the messages that carried them.
void tst_passthChannel::deviceBytesReachPageExactly()
{
    QFETCH(Form, form);
    auto server = makeServer();
    QVERIFY(server);
    PtyDevice device;
    PageClient page;
    // Keeps the first two texts as they came, the reply and the first data message, because the
    // parsed messages no longer show how the JSON was laid out.
    QStringList texts;
    connect(&page.socket(), &QWebSocket::textMessageReceived, this, [&](const QString &text) {
        if (texts.size() < 2)
            texts.append(text);
    });
    QVERIFY(page.open(loopbackUrl(server->serverPort())));

    const QJsonObject reply = page.request(openCommand(device.portName(), "uno", 115200, 42, form));
    QCOMPARE(reply, openReply(device.portName(), "uno", 42, form));

    // Zero bytes and invalid UTF-8 first, then 1 MiB as fast as the line takes it.
    const QByteArray sent = QByteArray("\0\xff\xfe\xc3(\x80", 6) + randomBytes(1 << 20, 4242);
    QVERIFY(device.send(sent));
    // Waits for the length first, 6 + 1048576 = 1048582 bytes, so lost bytes show up as a timeout.
    // The comparison after it finds bytes that were changed or swapped.
    QTRY_COMPARE_WITH_TIMEOUT(streamOf(page, 42, form).size(), sent.size(), 30000);
    QVERIFY(streamOf(page, 42, form) == sent);

    // The reply has to come ahead of the port's first bytes, or the page would get data for an
    // open it has not heard about.
    QCOMPARE(page.messages().first().value("funcKey").toString(), QString("openSerial"));
    if (form == Form::Binary) {
        // Nothing but the reply comes as text; every binary message has bytes.
        QCOMPARE(page.messages().size(), 1);
        for (const QByteArray &message : page.binaryMessages())
            QVERIFY(!message.isEmpty());
        return;
    }
    QCOMPARE(page.binaryCount(), 0);
    // The first message is the open's reply; everything after it has to be data, tagged with the
    // open's id and without the port's name.
    for (const QJsonObject &message : page.messages().mid(1)) {
        QCOMPARE(message.value("funcKey").toString(), QString("serialData"));
        QCOMPARE(message.value("id").toInt(), 42);
        QVERIFY(!message.contains("port"));
    }
    // Both kinds of message are indented JSON.
    QCOMPARE(texts.size(), 2);
    for (const QString &text : qAsConst(texts))
        QVERIFY2(text.startsWith("{\n    \""), qPrintable(text.left(40)));
}

void tst_passthChannel::pageBytesReachDeviceInOrder_data()
{
    bothForms();
}

// Writes many pieces of uneven length and expects the device to read them joined, in the order
// they were sent.
void tst_passthChannel::pageBytesReachDeviceInOrder()
{
    QFETCH(Form, form);
    auto server = makeServer();
    PtyDevice device;
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    QCOMPARE(page.request(openCommand(device.portName(), "uno", 115200, 1, form)).value("result"),
             QJsonValue("ok"));

    QuietLog quiet;
    QByteArray sent;
    const QByteArray pool = randomBytes(1 << 17, 7);
    for (int offset = 0, i = 0; sent.size() < 96 * 1024; ++i) {
        // The lengths run from 1 to 1500: 1 for i = 0, 132 for i = 1, and 73 for i = 12, as 1572 %
        // 1500 is 72. The loop stops with at most 98303 + 1500 bytes taken, well inside the pool
        // of 131072, so mid() always finds a full piece.
        const QByteArray chunk = pool.mid(offset, 1 + (i * 131) % 1500);
        offset += chunk.size();
        sent += chunk;
        writeBytes(page, chunk, form);
    }
    QTRY_COMPARE_WITH_TIMEOUT(device.received().size(), sent.size(), 30000);
    QVERIFY(device.received() == sent);
    QCOMPARE(page.messages().size(), 1); // a write has no reply
}

// For the first two rows the line and its kind are the same text. A write is logged by its content
// but summed up under the command's name.
void tst_passthChannel::repeatedMessagesAreSummedUp_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("line"); // the line each one causes
    QTest::addColumn<QString>("kind"); // as its summary names it
    QTest::addColumn<bool>("withPort");
    QTest::newRow("not JSON") << "not JSON"
                              << "josn解析错误"
                              << "josn解析错误" << false;
    QTest::newRow("an unknown command") << R"({"funcKey": "x"})"
                                        << "不需要的数据"
                                        << "不需要的数据" << false;
    QTest::newRow("writes") << R"({"funcKey": "serialWrite", "data": "aGVsbG8="})"
                            << "hello (5 bytes)"
                            << "serialWrite" << true;
}

// Sends one message 300 times and checks that the log accounts for each of them, either by a line
// of its own or in the number a summary gives.
void tst_passthChannel::repeatedMessagesAreSummedUp()
{
    QFETCH(QString, message);
    QFETCH(QString, line);
    QFETCH(QString, kind);
    QFETCH(bool, withPort);
    auto server = makeServer();
    PtyDevice device;
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    if (withPort)
        QCOMPARE(page.request(openCommand(device.portName(), "uno", 115200, 1)).value("result"),
                 QJsonValue("ok"));

    // Started after the open, so the lines that open caused are not among those counted.
    LogCapture log;
    constexpr int sent = 300;
    for (int i = 0; i < sent; ++i)
        page.sendText(message);
    // Answered after all of them: they have been read.
    QVERIFY(!page.request(closeCommand(withPort ? device.portName() : "", "uno", 2)).isEmpty());
    page.socket().close(); // what is counted still is written as the page goes
    // One line in full for the first few, then one a second for the rest.
    const QRegularExpression summary("^(\\d+) more \"(.+)\" lines from this connection in .*");
    // Adds up both ways a message can be recorded: 10 full lines and summaries of 200 and 90 would
    // give 300. Evaluated anew on each try, as summaries appear over time.
    const auto written = [&] {
        int full = log.count(line);
        int summed = 0;
        for (const QString &text : log.lines()) {
            const QRegularExpressionMatch match = summary.match(text);
            // Summaries of other kinds of line are passed over, as their numbers belong to other
            // messages.
            if (match.hasMatch() && match.captured(2) == kind)
                summed += match.captured(1).toInt();
        }
        return std::make_pair(full, summed);
    };
    QTRY_COMPARE_WITH_TIMEOUT(written().first + written().second, sent, 20000);
    // The sum alone would also be reached by a log that wrote all 300 lines in full; this bound is
    // what shows that lines were held back.
    QVERIFY2(written().first <= 2 * MessageLog::kFullLines, qPrintable(log.lines().join('\n')));
}

// Only a JSON true may switch the form. The string "true" and the number 1 are there to catch a
// loose conversion to bool.
void tst_passthChannel::binaryFramesOnlyWhenAsked_data()
{
    QTest::addColumn<QJsonValue>("binary"); // the open's "binary", undefined for none
    QTest::addColumn<bool>("granted");
    QTest::newRow("not asked") << QJsonValue(QJsonValue::Undefined) << false;
    QTest::newRow("true") << QJsonValue(true) << true;
    QTest::newRow("false") << QJsonValue(false) << false;
    QTest::newRow("a string is no yes") << QJsonValue("true") << false;
    QTest::newRow("a number is no yes") << QJsonValue(1) << false;
}

void tst_passthChannel::binaryFramesOnlyWhenAsked()
{
    QFETCH(QJsonValue, binary);
    QFETCH(bool, granted);
    auto server = makeServer();
    PtyDevice device;
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    // Before any open a binary message goes nowhere.
    page.socket().sendBinaryMessage("early");
    QJsonObject command = openCommand(device.portName(), "uno", 115200, 3);
    // The "not asked" row leaves the key out altogether, which is a different message from one
    // that says false.
    if (!binary.isUndefined())
        command.insert("binary", binary);
    QCOMPARE(page.request(command),
             openReply(device.portName(), "uno", 3, granted ? Form::Binary : Form::Json));

    QVERIFY(device.send("abc"));
    const Form form = granted ? Form::Binary : Form::Json;
    QTRY_COMPARE(streamOf(page, 3, form), QByteArray("abc"));
    // Exactly one of the two channels may have carried the bytes: binary messages when granted,
    // "serialData" when not.
    QCOMPARE(page.binaryCount() > 0, granted);
    QCOMPARE(page.messagesWithKey("serialData").isEmpty(), granted);

    // A binary message is written only for a page that asked; JSON always is.
    page.socket().sendBinaryMessage("xyz");
    // The "!" follows the binary message on the same connection and so marks its place: had "xyz"
    // or the earlier "early" been written, it would stand before the "!" at the device.
    page.sendJson(writeCommand(QString::fromLatin1(QByteArray("!").toBase64())));
    const QByteArray expected = granted ? "xyz!" : "!";
    QTRY_COMPARE(device.received(), expected);
}

void tst_passthChannel::countersFollowTheTraffic_data()
{
    bothForms();
}

// Sends known amounts both ways and compares them with the figures kept for the port, which has to
// be listed while it is open and gone after the close.
void tst_passthChannel::countersFollowTheTraffic()
{
    QFETCH(Form, form);
    auto server = makeServer();
    PtyDevice device;
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    QCOMPARE(page.request(openCommand(device.portName(), "uno", 115200, 5, form)).value("result"),
             QJsonValue("ok"));
    // The list is shared by the whole process, so a single entry also means that no earlier test
    // left a port behind.
    QCOMPARE(FlowCounters::all().size(), 1);
    QCOMPARE(FlowCounters::all().first().port, device.portName());

    const QByteArray fromDevice = randomBytes(200 * 1024, 11);
    QVERIFY(device.send(fromDevice));
    QTRY_COMPARE_WITH_TIMEOUT(streamOf(page, 5, form).size(), fromDevice.size(), 30000);
    // 4 + 12 + 1 = 17 bytes in three messages, the figures expected further down. The lengths
    // differ so that counting messages cannot be mistaken for counting bytes.
    for (const QByteArray &line :
         {QByteArray("one\n"), QByteArray("two, longer\n"), QByteArray("3")})
        writeBytes(page, line, form);
    QTRY_COMPARE_WITH_TIMEOUT(device.received().size(), 17, 30000);

    // Both queues empty out once everything has gone its way.
    QTRY_VERIFY_WITH_TIMEOUT(FlowCounters::all().first().queuedToPage == 0
                                     && FlowCounters::all().first().queuedToPort == 0,
                             30000);
    // One copy is taken so that the comparisons below all look at the same moment.
    const FlowCounters::Figures figures = FlowCounters::all().first();
    // Counts the port's own bytes in either form; with base64 text the figure would be about a
    // third higher.
    QCOMPARE(figures.bytesToPage, quint64(fromDevice.size()));
    QCOMPARE(figures.messagesToPage,
             quint64(form == Form::Json ? page.messagesWithKey("serialData").size()
                                        : page.binaryMessages().size()));
    QCOMPARE(figures.bytesToPort, quint64(17));
    QCOMPARE(figures.messagesFromPage, quint64(3));
    QCOMPARE(figures.paused, false);

    // A closed port is no longer listed.
    QCOMPARE(page.request(closeCommand(device.portName(), "uno", 5)).value("result"),
             QJsonValue("ok"));
    QCOMPARE(FlowCounters::all().size(), 0);
}

void tst_passthChannel::portLentToAnUploadComesBack_data()
{
    bothForms();
}

// Borrows the port as an upload does, looks at the state during the loan, then checks that the
// page's connection goes on as if nothing had happened.
void tst_passthChannel::portLentToAnUploadComesBack()
{
    QFETCH(Form, form);
    auto server = makeServer();
    PtyDevice device;
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    QCOMPARE(page.request(openCommand(device.portName(), "uno", 115200, 4, form)),
             openReply(device.portName(), "uno", 4, form));
    const QString held = HeldPorts::deviceOf(device.portName());
    {
        // The loan lasts as long as this object, so the end of the inner block is what returns the
        // port. Without that block the checks after it would run while the port is still lent.
        const PortLoans::Loan loan = PortLoans::borrow(device.portName());
        QVERIFY(!loan.isEmpty());
        QVERIFY(!HeldPorts::isHeld(held));
        QVERIFY(portFree(device.portName()));
        // The connection counts as waiting for its port, so a second open is refused with the
        // reason. Its id 5 must not take over: the bytes after the loan are still tagged 4.
        QCOMPARE(page.request(openCommand(device.portName(), "uno", 115200, 5, form))
                         .value("detail")
                         .toString(),
                 QString("the port is lent to an upload; this connection gets it back when the "
                         "upload is over"));
    }
    // Taken back in the form the page asked for, without a word to the page.
    QVERIFY(HeldPorts::isHeld(held));
    QVERIFY(device.send("back"));
    QTRY_COMPARE(streamOf(page, 4, form), QByteArray("back"));
    writeBytes(page, "again", form);
    QTRY_COMPARE(device.received(), QByteArray("again"));
    // The page must not be told of a close, since from its side the port was open all along.
    QCOMPARE(page.messagesWithKey("closeSerial").size(), 0);
}

// Each row gives the base64 as sent, the bytes the device must get, and the text the log must show
// for them.
void tst_passthChannel::serialWriteDecoding_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("plain") << "aGVsbG8=" << QByteArray("hello") << "hello (5 bytes)";
    QTest::newRow("line breaks and spaces")
            << "aGVs\nbG8g\r\nd29y bGQ=" << QByteArray("hello world") << "hello world (11 bytes)";
    // The foreign characters are skipped and "aGVsbG8" is left, which decodes without its padding.
    // The "-" and "_" of the URL-safe alphabet are skipped as well, not read as digits.
    QTest::newRow("characters outside the alphabet")
            << "a*G#V!s-b.G_8" << QByteArray("hello") << "hello (5 bytes)";
    // Only the logged text stops at the zero byte; the count of 8 and the bytes written cover the
    // whole payload.
    QTest::newRow("zero byte ends the log line")
            << "aGkAdGhlcmU=" << QByteArray("hi\0there", 8) << "hi (8 bytes)";
    const QByteArray long_(100000, 'a');
    QTest::newRow("long payload, first 64 characters logged")
            << QString::fromLatin1(long_.toBase64()) << long_
            << QString(64, 'a') + "... (100000 bytes)";
    // 63 letters and a character outside the BMP: the cut never halves it.
    const QByteArray astral = QByteArray(63, 'b') + "\xf0\x9f\x98\x80";
    // The last character takes four bytes in UTF-8, hence 63 + 4 = 67, and two UTF-16 units. A cut
    // after 64 units would fall between those two, so the text ends after 63.
    QTest::newRow("cut before a surrogate pair") << QString::fromLatin1(astral.toBase64()) << astral
                                                 << QString(63, 'b') + "... (67 bytes)";
}

// Sends the same write twice, before and after the open, so that the log is checked with and
// without a port.
void tst_passthChannel::serialWriteDecoding()
{
    QFETCH(QString, data);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, logLine);

    auto server = makeServer();
    PtyDevice device;
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    LogCapture log;
    page.sendJson(writeCommand(data)); // no port held yet: logged, nothing written
    QTRY_VERIFY(log.contains(logLine));
    QCOMPARE(page.request(openCommand(device.portName(), "uno", 9600, 1)).value("result"),
             QJsonValue("ok"));
    page.sendJson(writeCommand(data));
    // Equality with a single copy of the bytes shows that the write sent before the open was
    // dropped, not saved up for the port.
    QTRY_COMPARE_WITH_TIMEOUT(device.received(), bytes, 10000);
    // Two, as the write is logged whether or not there is a port to take it.
    QCOMPARE(log.count(logLine), 2);
}

// A connection holds one port, so an open while holding always fails; the message tells whether
// the name was the held one. The empty name counts as the held port, other letter case as another
// port.
void tst_passthChannel::openReplies_data()
{
    QTest::addColumn<bool>("holdFirst"); // the page already holds port A, opened with id 1
    QTest::addColumn<QString>("port");   // "A", "B", "a" (A in other case), "" or "missing"
    QTest::addColumn<QJsonValue>("baud");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");

    const QString held = "串口已被当前连接打开";
    const QString wrong = "打开的串口号错误，一个连接只能打开一个串口";
    QTest::newRow("same port again") << true << "A" << QJsonValue(9600) << "fail" << held;
    QTest::newRow("empty name while holding") << true << "" << QJsonValue(9600) << "fail" << held;
    QTest::newRow("another port") << true << "B" << QJsonValue(9600) << "fail" << wrong;
    QTest::newRow("held port in other case") << true << "a" << QJsonValue(9600) << "fail" << wrong;
    QTest::newRow("missing port") << false << "missing" << QJsonValue(9600) << "fail"
                                  << "打开失败";
    QTest::newRow("empty name") << false << "" << QJsonValue(9600) << "fail"
                                << "打开失败";
    // The rate is accepted as text too, so this row opens although its "baud" is not a number.
    QTest::newRow("baud rate as a string") << false << "A" << QJsonValue("9600") << "ok"
                                           << "";
}

// Checks the reply to one open and then which port, if any, the connection really holds, because a
// refused open must not disturb the port that was there before.
void tst_passthChannel::openReplies()
{
    QFETCH(bool, holdFirst);
    QFETCH(QString, port);
    QFETCH(QJsonValue, baud);
    QFETCH(QString, result);
    QFETCH(QString, message);

    auto server = makeServer();
    PtyDevice a, b;
    const QString name = portNamed(port, a, b);
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    if (holdFirst)
        QCOMPARE(page.request(openCommand(a.portName(), "uno", 115200, 1)).value("result"),
                 QJsonValue("ok"));

    LogCapture log;
    QString detail;
    const QJsonObject reply
            = withoutDetail(page.request(openCommand(name, "nano", baud, 2)), &detail);
    // The reply repeats the name, type and id of the open it answers, also when that open failed
    // and another port is held.
    QCOMPARE(reply, report("openSerial", name, "nano", result, message, 2));
    // Only a failed open has a reason of the platform's to give.
    QCOMPARE(!detail.isEmpty(), message == "打开失败");
    if (!message.isEmpty())
        QVERIFY(log.contains(message));

    // The port that is held afterwards still streams, tagged by the open that created it.
    const int holder = holdFirst ? 1 : result == "ok" ? 2 : 0;
    if (holder) {
        QVERIFY(a.send("ping"));
        QTRY_COMPARE(streamOf(page, holder), QByteArray("ping"));
    } else {
        // With no port held, a close with an empty name has to be refused, which shows that the
        // failed open left nothing behind.
        QCOMPARE(page.request(closeCommand("", "", 3)).value("message"),
                 QJsonValue("该websocket连接未打开串口"));
    }
    // B is never opened in any row, not even when it is asked for while A is held.
    QVERIFY(portFree(b.portName()));
}

// `released` says whether A can be opened by others afterwards. It is true for "no port held" as
// well, since there A was never taken.
void tst_passthChannel::closeReplies_data()
{
    QTest::addColumn<bool>("holdFirst");
    QTest::addColumn<QString>("port"); // "A", "B", "a" or ""
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("released");

    const QString notHere = "该串口未在本连接中打开";
    QTest::newRow("no port held") << false << "A"
                                  << "fail"
                                  << "该websocket连接未打开串口" << true;
    QTest::newRow("held port") << true << "A"
                               << "ok"
                               << "" << true;
    QTest::newRow("empty name") << true << ""
                                << "ok"
                                << "" << true;
    // Unlike an open, a close with the wrong name must leave the held port open, hence false for
    // this row and the next.
    QTest::newRow("held port in other case") << true << "a"
                                             << "fail" << notHere << false;
    QTest::newRow("another port") << true << "B"
                                  << "fail" << notHere << false;
}

// Closes with a type and id other than those of the open, so the comparison shows that the reply
// repeats the close's own values.
void tst_passthChannel::closeReplies()
{
    QFETCH(bool, holdFirst);
    QFETCH(QString, port);
    QFETCH(QString, result);
    QFETCH(QString, message);
    QFETCH(bool, released);

    auto server = makeServer();
    PtyDevice a, b;
    const QString name = portNamed(port, a, b);
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    if (holdFirst)
        QCOMPARE(page.request(openCommand(a.portName(), "uno", 115200, 1)).value("result"),
                 QJsonValue("ok"));

    LogCapture log;
    const QJsonObject reply = page.request(closeCommand(name, "nano", 5));
    QCOMPARE(reply, report("closeSerial", name, "nano", result, message, 5));
    QVERIFY(log.contains(message.isEmpty() ? QString("close ok") : message));
    QCOMPARE(portFree(a.portName()), released);
}

// Walks one connection through open, close, a close too many, and an open of another port, to show
// that nothing of the first port lingers.
void tst_passthChannel::twoClosesThenReopenWithNewPortAndBaud()
{
    auto server = makeServer();
    PtyDevice a, b;
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    QCOMPARE(page.request(openCommand(a.portName(), "uno", 115200, 1)).value("result"),
             QJsonValue("ok"));
    QCOMPARE(a.baudRate(), 115200);
    // The same request twice: the first gives the port up, the second finds none and fails without
    // harming the connection.
    QCOMPARE(page.request(closeCommand(a.portName(), "uno", 1)),
             report("closeSerial", a.portName(), "uno", "ok", "", 1));
    QCOMPARE(page.request(closeCommand(a.portName(), "uno", 1)),
             report("closeSerial", a.portName(), "uno", "fail", "该websocket连接未打开串口", 1));

    QCOMPARE(page.request(openCommand(b.portName(), "nano", 57600, 8)),
             report("openSerial", b.portName(), "nano", "ok", "", 8));
    // A fresh worker holds B at the new rate.
    QVERIFY(!portFree(b.portName()));
    QCOMPARE(b.baudRate(), 57600);
    QVERIFY(portFree(a.portName()));
    QVERIFY(b.send("from b"));
    QTRY_COMPARE(streamOf(page, 8), QByteArray("from b"));
}

// Each reason is the beginning of the "detail" expected, with %1 standing for the port's name.
void tst_passthChannel::failedOpenSaysWhy_data()
{
    QTest::addColumn<QString>("holder"); // who has the port first: "", "page" or "program"
    QTest::addColumn<bool>("missing");   // the device does not exist
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such device") << "" << true << "no such device: %1; is the board plugged in?";
    QTest::newRow("held by another page")
            << "page" << false
            << "%1 is held by another page connected to this agent; close it there first";
    QTest::newRow("held by another program")
            << "program" << false << "%1 is in use by another program";
}

void tst_passthChannel::onlyListedPortsOpen_data()
{
    // TERMINAL: a pseudo-terminal no list names, as a user's shell has;
    // LISTED: a board's; LINK: a link to the row's other name.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opens");
    QTest::newRow("a terminal not listed") << "TERMINAL" << false;
    QTest::newRow("a link to a terminal not listed") << "LINK TERMINAL" << false;
    QTest::newRow("the null device") << "/dev/null" << false;
    QTest::newRow("a listed port") << "LISTED" << true;
    // Joined to a name such as /dev/pts/3 this gives /dev/../dev/pts/3, the same device in another
    // spelling, which has to be recognized as listed.
    QTest::newRow("a listed port through the parent") << "/dev/..LISTED" << true;
    QTest::newRow("a link to a listed port") << "LINK LISTED" << true;
}

// Asks for a terminal or port under various names. What decides is the device a name leads to, so
// links and detours neither open an unlisted terminal nor shut out a listed port.
void tst_passthChannel::onlyListedPortsOpen()
{
    QFETCH(QString, name);
    QFETCH(bool, opens);
    PtyDevice board;
    int master = -1, slave = -1;
    char terminal[128] = {};
    // This pair is made directly and not through PtyDevice, so it stays out of the list. openpty
    // writes the slave's path into `terminal` without being told its size; a path like /dev/pts/12
    // fits with plenty of room.
    QCOMPARE(::openpty(&master, &slave, terminal, nullptr, nullptr), 0);
    // The checks below return from the function when they fail, and the guard closes both ends in
    // that case too.
    const auto closeBoth = qScopeGuard([&] {
        ::close(master);
        ::close(slave);
    });
    QTemporaryDir links;
    name.replace("TERMINAL", QString::fromLocal8Bit(terminal)).replace("LISTED", board.portName());
    // The words have been replaced by now, so what follows the five characters of "LINK " is the
    // link's real target.
    if (name.startsWith("LINK ")) {
        const QString link = links.filePath("port");
        QVERIFY(QFile::link(name.mid(5), link));
        name = link;
    }

    auto server = makeServer();
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    QString detail;
    const QJsonObject reply
            = withoutDetail(page.request(openCommand(name, "uno", 9600, 4)), &detail);
    if (opens) {
        // The reply carries the name as the page gave it, not the device it was resolved to.
        QCOMPARE(reply, report("openSerial", name, "uno", "ok", "", 4));
        // By its device: another page asking by the listed name finds it held.
        PageClient other;
        QVERIFY(other.open(loopbackUrl(server->serverPort())));
        QVERIFY(other.request(openCommand(board.portName(), "uno", 9600, 5))
                        .value("detail")
                        .toString()
                        .contains("held by another page"));
        return;
    }
    QCOMPARE(reply, report("openSerial", name, "uno", "fail", "打开失败", 4));
    QVERIFY2(detail.contains("is not in this agent's port list"), qPrintable(detail));
    // Left as it was: not switched to raw mode for a page to read what is typed.
    termios mode{};
    // Opening a serial port turns line editing off. ICANON still being set on the slave shows that
    // the refusal came before the terminal's settings were touched.
    QCOMPARE(::tcgetattr(slave, &mode), 0);
    QVERIFY(mode.c_lflag & ICANON);
}

// Lets nobody, another page or another process take the port first, and checks that the refused
// page is told which of these it was.
void tst_passthChannel::failedOpenSaysWhy()
{
    QFETCH(QString, holder);
    QFETCH(bool, missing);
    QFETCH(QString, reason);
    auto server = makeServer();
    PtyDevice device;
    const QString name = missing ? device.portName() + "-gone" : device.portName();

    PageClient first, page;
    QVERIFY(first.open(loopbackUrl(server->serverPort())));
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    QProcess program;
    if (holder == "page") {
        QCOMPARE(first.request(openCommand(name, "uno", 115200, 1)).value("result"),
                 QJsonValue("ok"));
    } else if (holder == "program") {
        // holdport prints "held" only after its open succeeded, so waiting for that output makes
        // sure the port is taken before the page asks for it. A failed open writes nothing to
        // standard output, and the wait fails.
        program.start(HOLDPORT_EXECUTABLE, {name});
        QVERIFY(program.waitForReadyRead(20000));
        QCOMPARE(program.readAllStandardOutput().trimmed(), QByteArray("held"));
    }

    const QJsonObject reply = page.request(openCommand(name, "uno", 115200, 2));
    QCOMPARE(reply.value("message").toString(), QString("打开失败"));
    // Only the beginning is compared, so the agent may add more after the reason.
    QVERIFY2(reply.value("detail").toString().startsWith(reason.arg(name)),
             qPrintable(reply.value("detail").toString()));

    if (program.state() == QProcess::Running) {
        // Closing its standard input ends the loop in holdport, which then returns and so lets go
        // of the port.
        program.closeWriteChannel();
        QVERIFY(program.waitForFinished(20000));
    }
}

// Two pages ask for one port: the second is refused while the first holds it and gets it once the
// first has gone.
void tst_passthChannel::twoPagesContendForOnePort()
{
    auto server = makeServer();
    PtyDevice device;
    PageClient first, second;
    QVERIFY(first.open(loopbackUrl(server->serverPort())));
    QVERIFY(second.open(loopbackUrl(server->serverPort())));
    QTRY_COMPARE(server->clientCount(), 2);
    QCOMPARE(first.request(openCommand(device.portName(), "uno", 115200, 1)).value("result"),
             QJsonValue("ok"));
    QString detail;
    QCOMPARE(withoutDetail(second.request(openCommand(device.portName(), "uno", 115200, 2)),
                           &detail),
             report("openSerial", device.portName(), "uno", "fail", "打开失败", 2));
    QVERIFY(!detail.isEmpty());

    // Leaving while holding the port frees it for the other page.
    first.socket().close();
    // The disconnect is noticed only as the event loop turns. Opening before the count has dropped
    // could still find the port held.
    QTRY_COMPARE(server->clientCount(), 1);
    QCOMPARE(second.request(openCommand(device.portName(), "uno", 115200, 3)).value("result"),
             QJsonValue("ok"));
    QVERIFY(device.send("second page"));
    QTRY_COMPARE(streamOf(second, 3), QByteArray("second page"));
}

// Takes the device away in the middle of a stream and expects exactly one notice, after which the
// connection can open another port.
void tst_passthChannel::deviceLossIsReported()
{
    auto server = makeServer();
    auto device = std::make_unique<PtyDevice>();
    const QString name = device->portName();
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server->serverPort())));
    QCOMPARE(page.request(openCommand(name, "microbit", 115200, 5)).value("result"),
             QJsonValue("ok"));
    // A second open leaves the first one's name, type and id in charge.
    QCOMPARE(page.request(openCommand(name, "other", 9600, 6)).value("result"), QJsonValue("fail"));

    LogCapture log;
    QTimer feeder;
    connect(&feeder, &QTimer::timeout, this, [&] { device->sendSome(QByteArray(512, 'z')); });
    feeder.start(1);
    // Waits until bytes are really flowing, more than 8 KiB of them, so the loss hits a busy port
    // and not an idle one.
    QTRY_VERIFY(streamOf(page, 5).size() > 8192);
    device->hangUp(); // while the feeder still streams

    QTRY_COMPARE_WITH_TIMEOUT(page.messagesWithKey("closeSerial").size(), 1, 20000);
    // The notice carries "microbit" and 5 from the open that succeeded, not "other" and 6 from the
    // refused one.
    QCOMPARE(page.messagesWithKey("closeSerial").first(),
             report("closeSerial", name, "microbit", "ok", "device not find", 5));
    QVERIFY(log.contains("close ok2"));
    feeder.stop();
    // Gives a second notice time to arrive, since the wait above ends as soon as the first one is
    // there.
    QTest::qWait(100);
    QCOMPARE(page.messagesWithKey("closeSerial").size(), 1);

    PtyDevice replacement;
    QCOMPARE(page.request(openCommand(replacement.portName(), "uno", 9600, 9)).value("result"),
             QJsonValue("ok"));
    QVERIFY(log.contains("dddddd2"));
    QVERIFY(replacement.send("again"));
    QTRY_COMPARE(streamOf(page, 9), QByteArray("again"));
}

// Each case runs in both forms, six rows in all; the form is part of the row's name because the
// names have to differ.
void tst_passthChannel::flowControl_data()
{
    QTest::addColumn<Flow>("flow");
    QTest::addColumn<Form>("form");
    for (const auto &[name, form] : {std::pair("json", Form::Json), {"binary", Form::Binary}}) {
        QTest::addRow("a slow reader over a fast writer, %s", name) << Flow::SlowReader << form;
        QTest::addRow("a reader that stops, %s", name) << Flow::StoppedReader << form;
        QTest::addRow("a writer into a port that is not drained, %s", name)
                << Flow::UndrainedWriter << form;
    }
}

// Makes one side slower than the other and checks three things: the queue in the agent stays near
// the set limit, no byte is lost while both sides keep going, and a page that takes nothing is
// dropped.
void tst_passthChannel::flowControl()
{
    QFETCH(Flow, flow);
    QFETCH(Form, form);
    // 1 MiB. Each case pushes several times as much, so a queue without a limit would clearly pass
    // the bounds checked below.
    constexpr qint64 kMark = 1 << 20;
    Settings settings;
    settings.listenAddresses = {QHostAddress(QHostAddress::LocalHost)};
    settings.passthPort = 0;
    settings.maxQueuedBytes = kMark;
    // Short, so a page that keeps taking bytes is seen to be kept however
    // long it takes, and one that stops is given up on soon.
    settings.stalledPageSeconds = 3;
    auto server = std::make_unique<passthWebSocketServer>(settings);
    QVERIFY(server->isListening());
    PtyDevice device;
    LogCapture log;
    // Gives the whole line so that a failing check can print it; empty means that no connection
    // was dropped.
    const auto dropLine = [&] {
        for (const QString &line : log.lines())
            if (line.startsWith("passth connection dropped:"))
                return line;
        return QString();
    };
    // The most the agent ever held for either side, looked at all along.
    qint64 mostForPage = 0;
    qint64 mostForPort = 0;
    bool pageHeld = false;
    QTimer watch;
    // Runs on the test's thread, so samples are taken only while a wait keeps the event loop
    // turning.
    connect(&watch, &QTimer::timeout, this, [&] {
        for (passthSocketClient *client : server->clients()) {
            // A client has no serial side until its open succeeded, so connections still at the
            // start are skipped.
            if (!client->m_serial)
                continue;
            mostForPage = std::max(mostForPage, client->m_serial->pageBacklog());
            mostForPort = std::max(mostForPort, client->m_serial->pendingWriteBytes());
            HoldableSocket *socket = HoldableSocket::under(client->m_client);
            QVERIFY(socket); // every accepted connection can be held back
            // Stays true once seen, as the page may be held and let go again between two looks by
            // the test.
            pageHeld = pageHeld || socket->isHeld();
        }
    });
    watch.start(1);
    // One read of the port, and a little, may pass the mark before it is seen.
    constexpr qint64 kOneRead = 128 * 1024;

    switch (flow) {
    case Flow::SlowReader: {
        // The page runs on its own thread, so its pauses do not slow the server, which lives on
        // this one.
        PacedPage page(server->serverPort(), 5);
        QTRY_VERIFY_WITH_TIMEOUT(page.isOpen(), 20000);
        page.send(openCommand(device.portName(), "uno", 115200, 3, form));
        QTRY_COMPARE_WITH_TIMEOUT(
                page.reply("openSerial").value("result"), QJsonValue("ok"), 20000);
        const QByteArray sent = randomBytes(16 << 20, 17);
        {
            // The sending gets its own thread because this one has to keep the server's event loop
            // running. The block's end waits for the writer, so the checks after it see a finished
            // transfer.
            JoinedThread writer([&] { device.send(sent, 60000); });
            // Also ends when the connection closes, so a page dropped by mistake fails the checks
            // below at once and not after two minutes.
            QTRY_VERIFY_WITH_TIMEOUT(page.streamSize(3, form) >= sent.size() || page.isClosed(),
                                     120000);
        }
        QVERIFY2(dropLine().isEmpty(), qPrintable(dropLine()));
        QVERIFY(!page.isClosed());
        QVERIFY(page.stream(3, form) == sent);
        QCOMPARE(server->clientCount(), 1);
        // The page was slower than the device, and the device was held back.
        QVERIFY2(mostForPage >= kMark / 4, qPrintable(QString::number(mostForPage)));
        // Together with the check above, the peak has to lie between 262144 and 1179648 bytes:
        // high enough to show that the queue filled up, and no more than one read above the mark.
        QVERIFY2(mostForPage <= kMark + kOneRead, qPrintable(QString::number(mostForPage)));
        break;
    }
    case Flow::StoppedReader: {
        // A bare TCP socket with a tiny buffer: after 4096 bytes it reads no more, so the agent's
        // bytes pile up on the way without any cooperation from a WebSocket library.
        QTcpSocket stalled;
        stalled.setReadBufferSize(4096); // reads no more than this until told to
        QVERIFY(openRaw(stalled,
                        server->serverPort(),
                        openCommand(device.portName(), "uno", 115200, 1, form)));
        {
            std::atomic<bool> stop{false};
            // Keeps the device sending until told to stop, with a short sleep when the terminal
            // takes nothing, so that there is always something the page is not taking.
            JoinedThread feeder([&] {
                const QByteArray chunk(4096, 'q');
                while (!stop) {
                    if (device.sendSome(chunk) <= 0)
                        QThread::msleep(1);
                }
            });
            // Declared after the feeder and so destroyed before it: the flag is set first, then
            // the feeder's destructor can join. The other way round the join would wait forever.
            // It also covers a wait below that fails and returns early.
            const auto stopFeeder = qScopeGuard([&] { stop = true; });
            QTRY_VERIFY_WITH_TIMEOUT(!dropLine().isEmpty(), 60000);
        }
        QVERIFY2(dropLine().startsWith("passth connection dropped: the page took none of"),
                 qPrintable(dropLine()));
        // The port is let go at once; the page, should it read again, hears why.
        QVERIFY(portFree(device.portName()));
        // 0 removes the limit, so the socket takes in what was held up on the way, with the notice
        // of the close at the end.
        stalled.setReadBufferSize(0);
        QByteArray got;
        // The text may arrive in pieces, so it is gathered over the tries. Frames from a server
        // are not masked, which is why the JSON can be searched for in the raw bytes.
        QTRY_VERIFY_WITH_TIMEOUT((got += stalled.readAll()).contains("\"detail\""), 30000);
        QVERIFY(got.contains("\"closeSerial\""));
        QVERIFY(got.contains("device not find"));
        QTRY_COMPARE_WITH_TIMEOUT(server->clientCount(), 0, 30000);
        QVERIFY2(mostForPage <= kMark + kOneRead, qPrintable(QString::number(mostForPage)));
        break;
    }
    case Flow::UndrainedWriter: {
        PageClient page;
        QVERIFY(page.open(loopbackUrl(server->serverPort())));
        QCOMPARE(page.request(openCommand(device.portName(), "uno", 115200, 1, form))
                         .value("result"),
                 QJsonValue("ok"));
        // From here on the terminal's buffer fills, and what the page writes has to wait in the
        // agent.
        device.setReading(false);
        constexpr int kChunk = 16 * 1024;
        const QByteArray sent = randomBytes(8 << 20, 23);
        // 8 MiB in 512 messages, handed over in one go: eight times the mark, so the page has to
        // be held back for the limit to be kept.
        for (int offset = 0; offset < sent.size(); offset += kChunk)
            writeBytes(page, sent.mid(offset, kChunk), form);
        // The page is told to hold back while the device reads nothing...
        QTRY_VERIFY_WITH_TIMEOUT(pageHeld, 60000);
        // Less than 2 MiB may have got through by now, which shows that the device really was the
        // side holding things up.
        QVERIFY(device.received().size() < sent.size() / 4);
        device.setReading(true);
        // ...and nothing it sent is lost or reordered.
        QTRY_COMPARE_WITH_TIMEOUT(device.received().size(), sent.size(), 60000);
        QVERIFY(device.received() == sent);
        // A message is taken whole, so the last one may pass the mark by its own size: at most
        // 1048576 + 16384 = 1064960 bytes.
        QVERIFY2(mostForPort <= kMark + kChunk, qPrintable(QString::number(mostForPort)));
        QVERIFY(dropLine().isEmpty());
        break;
    }
    }
}

// Returns true once the open command is written, without reading the reply, which stays in the
// stream for the caller. The command has to be shorter than 126 bytes as compact JSON.
bool tst_passthChannel::openRaw(QTcpSocket &socket, quint16 port, const QJsonObject &command)
{
    // A raw handshake, then one masked text frame: the page then reads only
    // as much as the test lets it.
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 20000))
        return false;
    socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    QByteArray response;
    // The blank line ends the response's headers, and status 101 means that the connection now
    // speaks WebSocket.
    if (!QTest::qWaitFor([&] { return (response += socket.readAll()).contains("\r\n\r\n"); }, 20000)
        || !response.startsWith("HTTP/1.1 101"))
        return false;
    const QByteArray text = QJsonDocument(command).toJson(QJsonDocument::Compact);
    // A frame's short length field holds values up to 125; 126 and 127 announce a longer field,
    // which this function does not write.
    if (text.size() >= 126)
        return false;
    QByteArray frame;
    // 0x81 marks a final text frame, and 0x80 in the next byte says that the payload is masked, as
    // frames from a client must be; 100 bytes give 0xE4. The four zero bytes are the mask: XOR
    // with zero changes nothing, so the text follows as it is.
    frame.append(char(0x81)).append(char(0x80 | text.size())).append(4, '\0').append(text);
    socket.write(frame);
    return true;
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included after
// it because the test class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_passthChannel)
#include "tst_passthchannel.moc"
