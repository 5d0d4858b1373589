/*
 * Drives the event channel's server as a web page would, from an upload command through compile
 * and programming to the progress and result messages, and checks what happens when commands or
 * pages come and go meanwhile. init() surrounds an eventWebSocketServer with a scripted compile
 * server, avrdude, port list, drive list and folder opener. A test first sets the compiler's reply
 * and avrdude's mode, then sends a command from a PageClient and waits with the event loop
 * running. A held reply or a sleeping avrdude keeps a job at a known stage. cleanup() ends the
 * server before the things its jobs use.
 */
#include "../scan/scriptedportsource.h"
#include "arduinoroot.h"
#include "eventwebsocketserver.h"
#include "fakecompileserver.h"
#include "finding.h"
#include "gatedvolumesource.h"
#include "heldports.h"
#include "logcapture.h"
#include "pageclient.h"
#include "passthwebsocketserver.h"
#include "ptydevice.h"
#include "recordingfolderopener.h"
#include "retiredjobs.h"
#include "scriptedvolumesource.h"
#include "settings.h"
#include "sysfsfixture.h"
#include "sysfsusbtopology.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QtTest>

#include <csignal>
#include <memory>

// Needed for the Reply column in flows_data(): Qt Test stores test data by meta-type.
Q_DECLARE_METATYPE(FakeCompileServer::Reply)

namespace {

// The sketch "void setup(){}", a zero byte and junk, with a character
// outside the Base64 alphabet in it.
const char kCode[] = "dm9p*ZCBzZXR1cCgpe30AanVuaw==";
// What the compile server must receive for kCode: the sketch up to, but without, the zero byte,
// percent-encoded. %20 is the space, %28%29 the round brackets and %7B%7D the braces.
const char kEncodedSketch[] = "void%20setup%28%29%7B%7D";
// Commands and results carry this name, while avrdude is handed the path in kPortDevice.
const char kPort[] = "ttyBL0";
const char kPortDevice[] = "/dev/ttyBL0";

// burnType is a QJsonValue and not an int so that a row can also send it as a string.
QJsonObject command(const QString &board,
                    const QString &port,
                    const QJsonValue &burnType,
                    const QString &interfaceType = "serial",
                    const QString &code = kCode)
{
    return QJsonObject{{"funcKey", "burnToboard"},
                       {"board", board},
                       {"interface", port},
                       {"interfaceType", interfaceType},
                       {"code", code},
                       {"burnType", burnType}};
}

// Keeps the order of arrival and leaves out the channel's other messages, such as refreshComList,
// which have no fixed place among those of an upload.
QList<QJsonObject> burnMessages(const PageClient &page)
{
    QList<QJsonObject> burn;
    for (const QJsonObject &message : page.messages()) {
        const QString key = message.value("funcKey").toString();
        if (key == "burnPercent" || key == "burnToboard")
            burn.append(message);
    }
    return burn;
}

// Percentages as numbers, a result as its "result" text: one readable trace.
QStringList trace(const QList<QJsonObject> &messages)
{
    QStringList steps;
    for (const QJsonObject &message : messages) {
        // A result becomes its two texts joined by a colon: success, which has an empty message,
        // reads "ok:", and a failure reads, say, "fail:post timeout".
        if (message.value("funcKey") == "burnPercent")
            steps.append(QString::number(message.value("percent").toInt()));
        else
            steps.append(message.value("result").toString() + ":"
                         + message.value("message").toString());
    }
    return steps;
}

// The tool must have been waited for as well as killed, since kill() with signal 0 still succeeds
// on a child that nobody has reaped. Any errno other than ESRCH leaves open whether the process
// lives, so it counts as not gone.
bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// A page on the passthrough channel that holds a pseudo-terminal's port, to
// show that channel is served: bytes from the page reach the device, and the
// device's answer reaches the page.
class SerialEcho
{
public:
    // Has to succeed before roundTrip() is used. It returns false if the server does not listen,
    // the device is not valid, the page cannot connect, or the answer to openSerial is missing or
    // not "ok".
    bool open()
    {
        WebSocketListener::Options options;
        options.addresses = {QHostAddress(QHostAddress::LocalHost)};
        m_server = std::make_unique<passthWebSocketServer>(0, options);
        if (!m_server->isListening() || !m_device.isValid()
            || !m_page.open(loopbackUrl(m_server->serverPort())))
            return false;
        m_page.sendJson({{"funcKey", "openSerial"},
                         {"port", m_device.portName()},
                         {"portType", "uno"},
                         {"baudRate", 115200},
                         {"id", 7}});
        // The server was made on this thread, so the wait has to keep the event loop running for
        // the request to be served.
        return QTest::qWaitFor([&] { return !m_page.messagesWithKey("openSerial").isEmpty(); },
                               20000)
               && m_page.messagesWithKey("openSerial").at(0).value("result") == "ok";
    }

    QString port() const { return m_device.portName(); }

    // One round trip; true once the answer has reached the page whole.
    bool roundTrip(const QByteArray &ask, const QByteArray &answer)
    {
        // Forgets earlier bytes, because the device's input is compared with ask as a whole.
        m_device.clearReceived();
        m_page.sendJson(
                {{"funcKey", "serialWrite"}, {"data", QString::fromLatin1(ask.toBase64())}});
        if (!QTest::qWaitFor([&] { return m_device.received() == ask; }, 20000)
            || !m_device.send(answer))
            return false;
        // The device's answer may reach the page split over several serialData messages, so the
        // joined bytes are compared and not a single message.
        return QTest::qWaitFor([&] { return received().endsWith(answer); }, 20000);
    }

private:
    QByteArray received() const
    {
        QByteArray bytes;
        for (const QJsonObject &message : m_page.messagesWithKey("serialData"))
            bytes += QByteArray::fromBase64(message.value("message").toString().toLatin1());
        return bytes;
    }

    // Members are destroyed in reverse order: the page goes first, then the device, and the server
    // last.
    std::unique_ptr<passthWebSocketServer> m_server;
    PtyDevice m_device;
    PageClient m_page;
};

} // namespace

class tst_UploadChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void flows_data();
    void flows();
    void commandWhileMicrobitJobRunsIsDropped();
    void commandOnTheResultIsServed();
    void commandWhileUnoJobRunsKillsAndStartsAnew();
    void reusedJobKeepsFirstInterfaceType();
    void otherBoardStartsNothing();
    void resultsGoOnlyToTheAskingPage();
    void pageLeavingMidUploadCrashesNothing();
    void pageLeavingDuringADriveCallHoldsNothing();
    void endedJobLeavesBothChannelsServed_data();
    void endedJobLeavesBothChannelsServed();
    void uploadsRunWithTheServersSettings();
    void batchProgramsItsBoardsAtOnceUntilANewCommand();
    void batchAfterAnUploadKeepsTheMonitorsPort();
    void batchRefusesABoardNamedTwice_data();
    void batchRefusesABoardNamedTwice();
    void batchOntoMicrobits_data();
    void batchOntoMicrobits();

private:
    // Returns null if the page cannot connect, so a caller checks the pointer before using it.
    std::unique_ptr<PageClient> openPage();
    // Where the fixture's server is expected to store the image from the compile reply, and the
    // path avrdude must be given.
    QString imagePath() const { return m_build->path() + "/sketch.ino.hex"; }

    std::unique_ptr<FakeCompileServer> m_compiler;
    std::unique_ptr<ArduinoRoot> m_root;
    std::unique_ptr<QTemporaryDir> m_build;
    // An ordinary folder that the scripted drive list presents as the MICROBIT drive.
    std::unique_ptr<QTemporaryDir> m_drive;
    std::shared_ptr<RecordingFolderOpener> m_opener;
    Settings m_settings;
    std::unique_ptr<eventWebSocketServer> m_server;
};

void tst_UploadChannel::init()
{
    m_compiler = std::make_unique<FakeCompileServer>();
    m_root = std::make_unique<ArduinoRoot>();
    m_build = std::make_unique<QTemporaryDir>();
    m_drive = std::make_unique<QTemporaryDir>();
    QVERIFY(m_compiler->port() > 0 && m_root->isValid());

    m_settings = Settings();
    m_settings.listenAddresses = {QHostAddress(QHostAddress::LocalHost)};
    // Port 0 lets the system choose a free port; openPage() asks the server which one it got.
    m_settings.eventPort = 0;
    m_settings.compileHost = "127.0.0.1";
    // The compile server must exist by now, as its port is known only once it listens.
    m_settings.compilePort = m_compiler->port();
    m_settings.arduinoPath = m_root->path();
    m_settings.buildDir = m_build->path();

    // The port is listed, but no such device is created. The scripted avrdude does not need one; a
    // diagnosis that looks for the device will not find it.
    PortInfo port;
    port.portName = kPort;
    port.systemLocation = kPortDevice;
    PtyDevice::listLiveDevices({port}); // and the monitors' pseudo-terminals
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(
            QList<VolumeInfo>{{"MICROBIT", m_drive->path(), true}}));
    m_opener = std::make_shared<RecordingFolderOpener>();
    FolderOpener::setInstance(m_opener);

    // Made last, when the settings are complete and the scripted sources are in place for its
    // first look at them.
    m_server = std::make_unique<eventWebSocketServer>(m_settings);
    QVERIFY(m_server->isListening());
}

// The tool root and the folders are left standing here; the next init() replaces them. UsbTopology
// is reset for every row, although only batchOntoMicrobits() installs one.
void tst_UploadChannel::cleanup()
{
    m_server.reset(); // ends every job first
    m_compiler.reset();
    PortSource::setInstance(nullptr);
    VolumeSource::setInstance(nullptr);
    FolderOpener::setInstance(nullptr);
    UsbTopology::setInstance(nullptr);
}

std::unique_ptr<PageClient> tst_UploadChannel::openPage()
{
    auto page = std::make_unique<PageClient>();
    if (!page->open(loopbackUrl(m_server->serverPort())))
        return nullptr;
    return page;
}

void tst_UploadChannel::flows_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QJsonValue>("burnType");
    QTest::addColumn<FakeCompileServer::Reply>("reply");
    QTest::addColumn<QString>("avrdudeMode");
    QTest::addColumn<QStringList>("expected");
    // An empty detail or cause is an expectation too: flows() compares the whole result object, so
    // the field must then be missing and not merely empty.
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("folderShown");
    QTest::addColumn<int>("avrdudeCalls");
    QTest::addColumn<QString>("cause");

    // The size matters to the "Microbit, type 0" row, where the copy reports progress as it goes:
    // for 10000 bytes it passes 53 and 85 on the way from 23 to 100.
    const FakeCompileServer::Reply image = FakeCompileServer::image(QByteArray(10000, 'h'));
    const QString error = "sketch.ino:1:1: error: 'voi' does not name a type";
    // The reply does hold an image, but the file name in its header is empty.
    const FakeCompileServer::Reply noName = FakeCompileServer::image("h", "attachment; filename=");

    // clang-format off
    QTest::newRow("Uno, type 0") << "Uno" << kPort << QJsonValue(0) << image << "0"
            << QStringList{"5", "23", "100", "ok:"} << QString() << true << 1 << QString();
    // The cause is port-vanished and not a general avrdude failure because init() lists
    // /dev/ttyBL0 without a device behind it. 23 is the last percentage, as nothing past the
    // compile succeeded.
    QTest::newRow("Uno, type 0, avrdude fails") << "Uno" << kPort << QJsonValue(0) << image << "1"
            << QStringList{"5", "23", "fail:error in burnHexFile"}
            << QString("avrdude exited with code 1") << false << 1 << QString("port-vanished");
    // Type 1 stops after the compile: avrdude is not started and no folder is shown.
    QTest::newRow("Uno, type 1") << "Uno" << kPort << QJsonValue(1) << image << "0"
            << QStringList{"5", "23", "100", "ok:"} << QString() << false << 0 << QString();
    // Type 2 compiles and then shows the build folder, again without avrdude. With type 0 an Uno
    // upload does both.
    QTest::newRow("Uno, type 2") << "Uno" << kPort << QJsonValue(2) << image << "0"
            << QStringList{"5", "23", "100", "ok:"} << QString() << true << 0 << QString();
    // Without a device to program the port is not looked at, so an empty one is no error. Type 0
    // with an empty port fails in the rows below.
    QTest::newRow("Uno, type 1, no port") << "Uno" << "" << QJsonValue(1) << image << "0"
            << QStringList{"5", "23", "100", "ok:"} << QString() << false << 0 << QString();
    // A port that is not listed is refused before the first percentage, so the failure is the
    // whole trace.
    QTest::newRow("Uno, type 0, port not on this machine") << "Uno" << "net:127.0.0.1:1"
            << QJsonValue(0) << image << "0"
            << QStringList{"fail:interface not found: net:127.0.0.1:1"}
            << QString("there is no serial port net:127.0.0.1:1 on this computer") << false << 0
            << QString("port-missing");
    // Here the image goes to the drive and not through avrdude, hence no call; and in contrast to
    // the Uno with type 0, the folder is not shown.
    QTest::newRow("Microbit, type 0") << "Microbit" << kPort << QJsonValue(0) << image << "0"
            << QStringList{"5", "23", "53", "85", "100", "ok:"} << QString() << false << 0 << QString();
    QTest::newRow("Microbit, type 1") << "Microbit" << kPort << QJsonValue(1) << image << "0"
            << QStringList{"5", "23", "100", "ok:"} << QString() << false << 0 << QString();
    QTest::newRow("Microbit, type 2") << "Microbit" << kPort << QJsonValue(2) << image << "0"
            << QStringList{"5", "23", "100", "ok:"} << QString() << true << 0 << QString();
    QTest::newRow("empty port, type 0") << "Microbit" << "" << QJsonValue(0) << image << "0"
            << QStringList{"fail:interface is none"} << QString() << false << 0 << QString();
    // A JSON string is not converted to a number, so "1" reads as 0. The command then counts as
    // type 0, which needs a port, and fails for the empty one; with type 1 it would have
    // succeeded.
    QTest::newRow("burnType as a string reads 0") << "Uno" << "" << QJsonValue("1") << image
            << "0" << QStringList{"fail:interface is none"} << QString() << false << 0 << QString();
    // {compiler} holds the place of the host and port, which are not known until init() has
    // started the compile server; flows() fills them in.
    QTest::newRow("network error") << "Uno" << kPort << QJsonValue(1) << FakeCompileServer::status(500)
            << "0" << QStringList{"5", "fail:network error"}
            << "the compile server at {compiler} answered HTTP 500" << false << 0 << QString();
    // Text in place of an image is taken as the compiler's complaint. The message stays general
    // and the compiler's own words travel in the detail.
    QTest::newRow("compile error") << "Microbit" << kPort << QJsonValue(1)
            << FakeCompileServer::text(error.toUtf8()) << "0"
            << QStringList{"5", "fail:Unknown error"} << error << false << 0 << QString();
    QTest::newRow("image without a name") << "Uno" << kPort << QJsonValue(1) << noName << "0"
            << QStringList{"5", "fail:no image file name in the compile reply"} << QString()
            << false << 0 << QString();
    // The reply never comes, so this row lasts as long as the 6000 ms wait that its detail names.
    // The 20 s that flows() allows must stay longer than that.
    QTest::newRow("post timeout") << "Uno" << kPort << QJsonValue(0) << FakeCompileServer::never()
            << "0" << QStringList{"5", "fail:post timeout"}
            << QString("the compile server had not answered after 6000 ms; the compile is most "
                       "likely still running there, and the server keeps what it builds, so the "
                       "next try will likely be fast (the agent's compile-wait setting sets how "
                       "long to wait)") << false << 0 << QString();
    // clang-format on
}

void tst_UploadChannel::flows()
{
    QFETCH(QString, board);
    QFETCH(QString, port);
    QFETCH(QJsonValue, burnType);
    QFETCH(FakeCompileServer::Reply, reply);
    QFETCH(QString, avrdudeMode);
    QFETCH(QStringList, expected);
    QFETCH(QString, detail);
    QFETCH(bool, folderShown);
    QFETCH(int, avrdudeCalls);
    QFETCH(QString, cause);
    // Can be done only here: the data function runs before the compile server of this row exists.
    detail.replace("{compiler}", QStringLiteral("127.0.0.1:%1").arg(m_compiler->port()));
    m_compiler->setReply(reply);
    m_root->setMode(avrdudeMode);

    auto page = openPage();
    QVERIFY(page);
    page->sendJson(command(board, port, burnType));
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), 1, 20000);
    const QList<QJsonObject> messages = burnMessages(*page);
    QCOMPARE(trace(messages), expected);

    const QJsonObject result = messages.last();
    // board, interface and type must come back as they were sent, the type after the same toInt()
    // that turns "1" into 0. result and message are copied from the answer, as the trace above has
    // already checked them.
    QJsonObject expectedResult{{"funcKey", "burnToboard"},
                               {"board", board},
                               {"burnType", burnType.toInt()},
                               {"interfaceType", "serial"},
                               {"interface", port},
                               {"result", result.value("result")},
                               {"message", result.value("message")}};
    // The detail holds the row's text; the cause is the code alone.
    if (!detail.isEmpty()) {
        // contains() and not equality, since words for the cause may stand before the row's text.
        QVERIFY2(result.value("detail").toString().contains(detail),
                 qPrintable(result.value("detail").toString()));
        expectedResult.insert("detail", result.value("detail"));
    }
    if (!cause.isEmpty())
        expectedResult.insert("cause", cause);
    QCOMPARE(result, expectedResult);
    // keys() returns the names in alphabetical order, so the expected list has to be in that order
    // as well. The last message is the result and is left out.
    for (const QJsonObject &message : messages.mid(0, messages.size() - 1))
        QCOMPARE(message.keys(), (QStringList{"funcKey", "message", "percent"}));

    // Even a run that ends before its compile wait has asked for the compile.
    QTRY_COMPARE_WITH_TIMEOUT(m_compiler->requestCount(), 1, 20000);
    const QByteArray body = m_compiler->requests().at(0).body;
    // The page's board name is translated for the compile server: "Uno" becomes arduinouno, and
    // the micro:bit becomes microbit.
    QVERIFY(body.startsWith(board == "Uno" ? "boardname=arduinouno&" : "boardname=microbit&"));
    QVERIFY(body.endsWith(QByteArray("&inocontent=") + kEncodedSketch));

    // Zero calls is as much a check as one: types 1 and 2 and the micro:bit must not start
    // avrdude.
    QCOMPARE(m_root->calls().size(), avrdudeCalls);
    if (avrdudeCalls) {
        const QString root = m_root->path();
        QCOMPARE(m_root->lastArguments(),
                 (QStringList{"-C" + root + "/hardware/tools/avr/etc/avrdude.conf",
                              "-v",
                              "-patmega328p",
                              "-carduino",
                              QString("-P") + kPortDevice,
                              "-b115200",
                              "-D",
                              "-Uflash:w:" + imagePath() + ":i"}));
    }
    m_server.reset(); // waits for the job, so the folder is shown by now if ever
    QCOMPARE(m_opener->opened(), folderShown ? QStringList{m_build->path()} : QStringList());
    QCOMPARE(trace(burnMessages(*page)), expected); // nothing came after the result
}

void tst_UploadChannel::commandWhileMicrobitJobRunsIsDropped()
{
    FakeCompileServer::Reply held = FakeCompileServer::image("h");
    // The server keeps this reply back until release(), so the job stays in its compile wait while
    // the second command arrives.
    held.hold = true;
    m_compiler->setReply(held);
    LogCapture log;
    auto page = openPage();
    QVERIFY(page);
    page->sendJson(command("Microbit", kPort, 1));
    QTRY_COMPARE_WITH_TIMEOUT(m_compiler->requestCount(), 1, 20000);
    // The port and the interface type differ from the first command's, so a result that came from
    // this command would give itself away.
    page->sendJson(command("Microbit", "other", 1, "usb"));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("burnToboard dropped: a micro:bit job runs"), 20000);
    m_compiler->release();

    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), 1, 20000);
    QCOMPARE(trace(burnMessages(*page)), (QStringList{"5", "23", "100", "ok:"}));
    QCOMPARE(page->messagesWithKey("burnToboard").at(0).value("interface").toString(),
             QString(kPort));
    // A single request shows that the dropped command did not even get as far as the compile
    // server.
    QCOMPARE(m_compiler->requestCount(), 1);
}

// A page that answers a micro:bit upload's result with its next command at
// once meets a job whose thread is still returning: the command is served,
// not dropped as one that came during a copy.
void tst_UploadChannel::commandOnTheResultIsServed()
{
    m_compiler->setReply(FakeCompileServer::image("h"));
    auto page = openPage();
    QVERIFY(page);
    // The gap between the result and the end of the job's thread is short, and a single exchange
    // could miss it; many in a row make it likely to be met.
    constexpr int kUploads = 50;
    // Starts at 1 to count the command sent below, so the handler adds 49 more and results and
    // commands both end at 50.
    int sent = 1;
    connect(&page->socket(), &QWebSocket::textMessageReceived, this, [&](const QString &text) {
        // The quotes belong to the search: they keep burnPercent messages, and a longer key such
        // as burnToboards, from setting off a command.
        if (text.contains("\"burnToboard\"") && sent < kUploads) {
            ++sent;
            page->sendJson(command("Microbit", kPort, 0));
        }
    });
    page->sendJson(command("Microbit", kPort, 0));
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), kUploads, 60000);
    for (const QJsonObject &result : page->messagesWithKey("burnToboard"))
        QCOMPARE(result.value("result").toString(), QString("ok"));
}

void tst_UploadChannel::commandWhileUnoJobRunsKillsAndStartsAnew()
{
    m_compiler->setReply(FakeCompileServer::image("h"));
    m_root->setMode("sleep");
    auto page = openPage();
    QVERIFY(page);
    page->sendJson(command("Uno", kPort, 0));
    QTRY_COMPARE_WITH_TIMEOUT(m_root->calls().size(), 1, 20000);
    // Meant for the second avrdude. The first has been recorded as started and is already asleep.
    m_root->setMode("0");
    page->sendJson(command("Uno", kPort, 0, "second"));

    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), 2, 20000);
    // The order is part of the check: the replaced job reports its failure before the new one
    // sends its first percentage, so the page can tell the two uploads apart.
    QCOMPARE(trace(burnMessages(*page)),
             (QStringList{"5", "23", "fail:error in burnHexFile", "5", "23", "100", "ok:"}));
    const QList<QJsonObject> results = page->messagesWithKey("burnToboard");
    QCOMPARE(results.at(0).value("interfaceType").toString(), QString("serial"));
    // An upload that was killed is followed by a new job with the new command's interface type. A
    // job that had finished is used again and keeps its old one, as
    // reusedJobKeepsFirstInterfaceType() shows.
    QCOMPARE(results.at(1).value("interfaceType").toString(), QString("second"));
    QCOMPARE(m_root->calls().size(), 2);
    QVERIFY(processGone(m_root->calls().at(0)));
}

// A page's next command after a finished upload goes to the same job. Board, port and type are
// taken from the new command, but interfaceType stays at "serial" although "usb" was sent.
void tst_UploadChannel::reusedJobKeepsFirstInterfaceType()
{
    m_compiler->setReply(FakeCompileServer::image("h"));
    auto page = openPage();
    QVERIFY(page);
    page->sendJson(command("Uno", kPort, 1, "serial"));
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), 1, 20000);
    // Plain Base64 this time, with no zero byte to end the sketch.
    page->sendJson(command("Microbit", "COM3", 2, "usb", "dm9pZCBzZXR1cCgpe30="));
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), 2, 20000);

    const QJsonObject second = page->messagesWithKey("burnToboard").at(1);
    QCOMPARE(second.value("interfaceType").toString(), QString("serial"));
    QCOMPARE(second.value("board").toString(), QString("Microbit"));
    QCOMPARE(second.value("interface").toString(), QString("COM3"));
    QCOMPARE(second.value("burnType").toInt(), 2);
    QCOMPARE(m_compiler->requestCount(), 2);
    // This command's code decodes without a stray character or a zero byte, yet the encoded sketch
    // is the same, so both ways of sending it compile alike.
    QVERIFY(m_compiler->requests().at(1).body.endsWith(QByteArray("&inocontent=")
                                                       + kEncodedSketch));
}

// Board names are matched exactly, including case: "uno" is as unknown as "Leonardo". Commands
// from one page are served in order, so once the third has its result the first two have been
// dealt with, and the single compile request shows that neither started a job.
void tst_UploadChannel::otherBoardStartsNothing()
{
    m_compiler->setReply(FakeCompileServer::image("h"));
    auto page = openPage();
    QVERIFY(page);
    page->sendJson(command("Leonardo", kPort, 1));
    page->sendJson(command("uno", kPort, 1));
    page->sendJson(command("Uno", kPort, 1));
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), 1, 20000);
    QCOMPARE(trace(burnMessages(*page)), (QStringList{"5", "23", "100", "ok:"}));
    QCOMPARE(page->messagesWithKey("burnToboard").at(0).value("board").toString(), QString("Uno"));
    QCOMPARE(m_compiler->requestCount(), 1);
}

// Two uploads run at once on one server. The different interface types show that each page
// received its own result, and the full traces show that no progress message strayed to the other
// page.
void tst_UploadChannel::resultsGoOnlyToTheAskingPage()
{
    m_compiler->setReply(FakeCompileServer::image("h"));
    auto first = openPage();
    auto second = openPage();
    QVERIFY(first && second);
    first->sendJson(command("Uno", kPort, 1, "first"));
    second->sendJson(command("Microbit", kPort, 1, "second"));
    QTRY_COMPARE_WITH_TIMEOUT(first->messagesWithKey("burnToboard").size(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(second->messagesWithKey("burnToboard").size(), 1, 20000);
    QCOMPARE(trace(burnMessages(*first)), (QStringList{"5", "23", "100", "ok:"}));
    QCOMPARE(trace(burnMessages(*second)), (QStringList{"5", "23", "100", "ok:"}));
    QCOMPARE(first->messagesWithKey("burnToboard").at(0).value("interfaceType").toString(),
             QString("first"));
    QCOMPARE(second->messagesWithKey("burnToboard").at(0).value("interfaceType").toString(),
             QString("second"));
}

void tst_UploadChannel::pageLeavingMidUploadCrashesNothing()
{
    m_compiler->setReply(FakeCompileServer::image("h"));
    m_root->setMode("sleep");
    LogCapture log;
    auto page = openPage();
    QVERIFY(page);
    page->sendJson(command("Uno", kPort, 0));
    QTRY_COMPARE_WITH_TIMEOUT(m_root->calls().size(), 1, 20000);
    // Makes sure the page was counted, so that the 0 awaited below comes from its leaving.
    QTRY_COMPARE(m_server->clientCount(), 1);
    page->socket().close();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("~burnThread"), 20000);
    // The job's destructor may log only after avrdude has ended, or it would leave the tool
    // running with nobody to wait for it.
    QVERIFY(log.indexOf("burnHex Crashed") < log.indexOf("~burnThread"));
    QVERIFY(processGone(m_root->calls().at(0)));

    // The server goes on serving other pages.
    m_root->setMode("0");
    auto next = openPage();
    QVERIFY(next);
    next->sendJson(command("Uno", kPort, 0));
    QTRY_COMPARE_WITH_TIMEOUT(next->messagesWithKey("burnToboard").size(), 1, 20000);
    QCOMPARE(trace(burnMessages(*next)), (QStringList{"5", "23", "100", "ok:"}));
}

// A page leaves while its upload is in a drive call that does not return (a
// hung mount): nobody waits for the job, so the channel goes on serving other
// pages, and the server's end (the agent's) does not wait for it either; the
// job is deleted once its call returns.
void tst_UploadChannel::pageLeavingDuringADriveCallHoldsNothing()
{
    m_compiler->setReply(FakeCompileServer::image("h"));
    // The board's detection lists the drives; the copy's list hangs.
    auto source = std::make_shared<GatedVolumeSource>(
            QList<VolumeInfo>{{"MICROBIT", m_drive->path(), true}}, 60000, 1);
    VolumeSource::setInstance(source);
    // Opens the gate even if a check fails and the test returns early; otherwise the job would
    // stay in its drive call.
    const auto open = qScopeGuard([&] { source->open(); });
    auto page = openPage();
    QVERIFY(page);
    page->sendJson(command("Microbit", kPort, 0));
    // The semaphore is polled and not waited for, because the server that has to start the job
    // runs on this thread's event loop.
    QVERIFY(QTest::qWaitFor([&] { return source->entered.tryAcquire(); }, 20000));
    page->socket().close();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 0, 20000);

    auto next = openPage();
    QVERIFY(next);
    // Called directly with a made-up scan result, which the server passes on to its pages. The
    // message shows that the channel is alive without another upload.
    m_server->onComScanRecv({"ttyACM5-Uno"});
    QTRY_VERIFY_WITH_TIMEOUT(!next->messagesWithKey("refreshComList").isEmpty(), 20000);
    // Still 0, so the held call has not come back and the answer above was given in the meantime.
    QCOMPARE(source->returned.load(), 0); // served while the drive call is held
    next.reset();
    // Would hang here if the server waited for the job. The job moves to RetiredJobs, which counts
    // one.
    m_server.reset(); // as the agent ends
    QCOMPARE(source->returned.load(), 0);
    QCOMPARE(RetiredJobs::count(), 1);
    // settle() gives up at its deadline and returns false while the call is held, so it can be
    // asked without blocking for long.
    QVERIFY(!RetiredJobs::settle(QDeadlineTimer(50)));

    source->open();
    // Once the drive call has returned the job can end, and the count goes back to 0.
    QVERIFY(RetiredJobs::settle(QDeadlineTimer(20000)));
    QCOMPARE(RetiredJobs::count(), 0);
}

void tst_UploadChannel::endedJobLeavesBothChannelsServed_data()
{
    QTest::addColumn<bool>("inCompileWait"); // else while avrdude runs
    QTest::addColumn<bool>("pageLeaves");    // else a second command replaces the job
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("burnType");
    QTest::addColumn<QString>("firstResult"); // of the replaced job

    // A job replaced before avrdude started reports that it was cancelled; one whose avrdude was
    // killed reports the tool's failure. Where the page leaves there is nobody to tell, so those
    // rows expect no result.
    const QString cancelled = "fail:cancelled";
    const QString killed = "fail:error in burnHexFile";
    QTest::newRow("compile wait, second command") << true << false << kPort << 0 << cancelled;
    // Type 1 with an empty port puts a job without any serial port into the compile wait too.
    QTest::newRow("compile wait, second command, no port") << true << false << "" << 1 << cancelled;
    QTest::newRow("compile wait, page leaves") << true << true << kPort << 0 << QString();
    QTest::newRow("compile wait, page leaves, no port") << true << true << "" << 1 << QString();
    QTest::newRow("avrdude runs, second command") << false << false << kPort << 0 << killed;
    QTest::newRow("avrdude runs, page leaves") << false << true << kPort << 0 << QString();
}

// The agent serves both channels on one thread, the thread that ends the
// job: another page's handshake and a serial round trip must be answered
// while the first job's compile is still held, and the job must not have
// waited out its compile's time-out.
void tst_UploadChannel::endedJobLeavesBothChannelsServed()
{
    QFETCH(bool, inCompileWait);
    QFETCH(bool, pageLeaves);
    QFETCH(QString, port);
    QFETCH(int, burnType);
    QFETCH(QString, firstResult);
    // Opened before the upload, so that the serial channel is already in use when the job is
    // ended.
    SerialEcho serial;
    QVERIFY(serial.open());
    LogCapture log;
    FakeCompileServer::Reply reply = FakeCompileServer::image("h");
    // Picks the stage at which the job is held: either the compile reply is kept back, or the
    // reply comes at once and avrdude sleeps.
    reply.hold = inCompileWait;
    m_compiler->setReply(reply);
    m_root->setMode(inCompileWait ? "0" : "sleep");

    auto page = openPage();
    QVERIFY(page);
    page->sendJson(command("Uno", port, burnType));
    if (inCompileWait)
        QTRY_COMPARE_WITH_TIMEOUT(m_compiler->requestCount(), 1, 20000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(m_root->calls().size(), 1, 20000);
    QTRY_COMPARE(m_server->clientCount(), 1);

    if (pageLeaves) {
        page->socket().close();
    } else {
        // Set before the command, so that the avrdude of the replacing upload ends normally.
        m_root->setMode("0");
        page->sendJson(command("Uno", port, burnType, "second"));
    }
    // The compile reply is still held at this point, as release() comes later. If ending the job
    // blocked the thread, neither this handshake nor the round trip would be answered.
    auto other = openPage();
    QVERIFY(other);
    QVERIFY(serial.roundTrip("ping", "pong"));

    if (pageLeaves) {
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("~burnThread"), 20000);
        // The page that is left is other; the one that asked for the upload is no longer counted.
        QCOMPARE(m_server->clientCount(), 1);
        const QString end = inCompileWait ? "upload cancelled while waiting for its compile"
                                          : "burnHex Crashed";
        QVERIFY2(log.contains(end), qPrintable(log.lines().join('\n')));
        QVERIFY(log.indexOf(end) < log.indexOf("~burnThread"));
    } else {
        // Also awaited before release(), so the replaced job reports without its compile ever
        // having answered.
        QTRY_VERIFY_WITH_TIMEOUT(!page->messagesWithKey("burnToboard").isEmpty(), 20000);
        const QJsonObject first = page->messagesWithKey("burnToboard").at(0);
        QCOMPARE(first.value("result").toString() + ":" + first.value("message").toString(),
                 firstResult);
        if (inCompileWait)
            QCOMPARE(first.value("detail").toString(),
                     QString("a newer upload command replaced this upload before its compile "
                             "answered"));
        // The second upload's compile is held by the same reply and can go on only now.
        m_compiler->release();
        QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), 2, 20000);
        const QJsonObject second = page->messagesWithKey("burnToboard").at(1);
        QCOMPARE(second.value("result").toString(), QString("ok"));
        QCOMPARE(second.value("interfaceType").toString(), QString("second"));
    }
    if (!inCompileWait)
        QVERIFY(processGone(m_root->calls().at(0)));
    // For the rows in which the page left, nothing has released the held compile yet.
    m_compiler->release();
}

void tst_UploadChannel::uploadsRunWithTheServersSettings()
{
    // A second server is handed settings of its own; the fixture's server
    // keeps its images elsewhere.
    Settings handed = m_settings;
    // Declared before the server, so it is destroyed after it and the folder exists as long as
    // uploads may write there.
    QTemporaryDir otherBuild;
    handed.buildDir = otherBuild.path();

    eventWebSocketServer server(handed);
    QVERIFY(server.isListening());
    PageClient page;
    QVERIFY(page.open(loopbackUrl(server.serverPort())));
    page.sendJson(command("Uno", kPort, 0));
    QTRY_COMPARE_WITH_TIMEOUT(page.messagesWithKey("burnToboard").size(), 1, 20000);
    QCOMPARE(page.messagesWithKey("burnToboard").first().value("result").toString(), QString("ok"));
    QCOMPARE(m_compiler->requestCount(), 1);
    QCOMPARE(m_root->calls().size(), 1);
    QVERIFY(QFile::exists(otherBuild.filePath("sketch.ino.hex")));
    // The image must not turn up in the fixture's build folder, which would mean that settings
    // were shared between the two servers.
    QVERIFY(!QFile::exists(imagePath()));
}

void tst_UploadChannel::batchProgramsItsBoardsAtOnceUntilANewCommand()
{
    m_compiler->setReply(FakeCompileServer::image("h"));
    m_root->setMode("sleep");
    auto page = openPage();
    QVERIFY(page);
    PtyDevice second; // listed as a plugged-in board
    // A batch names several ports under "interfaces" and carries an id, which its results repeat.
    page->sendJson({{"funcKey", "burnToboards"},
                    {"id", 5},
                    {"board", "Uno"},
                    {"interfaces", QJsonArray{kPort, second.portName()}},
                    {"interfaceType", "serial"},
                    {"code", kCode},
                    {"burnType", 0}});
    // Both avrdudes run at once, from one compile.
    QTRY_COMPARE_WITH_TIMEOUT(m_root->calls().size(), 2, 20000);
    QCOMPARE(m_compiler->requestCount(), 1);
    // Both tools are asleep, so no board may have reported yet.
    QVERIFY(page->messagesWithKey("burnToboards").isEmpty());

    // A new command ends the batch: each board reports, tagged with the
    // batch's id, before the new upload's messages.
    m_root->setMode("0");
    page->sendJson(command("Uno", kPort, 0));
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), 1, 20000);
    const QList<QJsonObject> ended = page->messagesWithKey("burnToboards");
    QCOMPARE(ended.size(), 2);
    // The two boards may report in either order, so their ports are gathered in a set.
    QSet<QString> ports;
    for (const QJsonObject &result : ended) {
        QCOMPARE(result.value("id").toInt(), 5);
        QCOMPARE(result.value("result").toString(), QString("fail"));
        QCOMPARE(result.value("message").toString(), QString("error in burnHexFile"));
        ports.insert(result.value("interface").toString());
    }
    QCOMPARE(ports, (QSet<QString>{kPort, second.portName()}));
    // indexOf() finds messages by their content, and the position in messages() is the order of
    // arrival: the batch's last result has to come before the new upload's result.
    QVERIFY(page->messages().indexOf(ended.last())
            < page->messages().indexOf(page->messagesWithKey("burnToboard").first()));
    QCOMPARE(page->messagesWithKey("burnToboard").first().value("result").toString(),
             QString("ok"));
    // Two calls from the batch and one from the upload that replaced it.
    QCOMPARE(m_root->calls().size(), 3);
    QVERIFY(processGone(m_root->calls().at(0)) && processGone(m_root->calls().at(1)));
}

void tst_UploadChannel::batchAfterAnUploadKeepsTheMonitorsPort()
{
    // A monitor holds the board; an upload borrows its port and is replaced
    // by a batch for the same board while its avrdude runs.
    SerialEcho serial;
    QVERIFY(serial.open());
    // HeldPorts is asked by device, so the port's name is turned into its device first.
    const QString device = HeldPorts::deviceOf(serial.port());
    m_compiler->setReply(FakeCompileServer::image("h"));
    m_root->setMode("sleep");
    auto page = openPage();
    QVERIFY(page);
    page->sendJson(command("Uno", serial.port(), 0));
    QTRY_COMPARE_WITH_TIMEOUT(m_root->calls().size(), 1, 20000);
    QVERIFY(!HeldPorts::isHeld(device)); // lent to the upload

    page->sendJson({{"funcKey", "burnToboards"},
                    {"id", 1},
                    {"board", "Uno"},
                    {"interfaces", QJsonArray{serial.port()}},
                    {"interfaceType", "serial"},
                    {"code", kCode},
                    {"burnType", 0}});
    // The second recorded call is the batch's avrdude, now at work on the same board.
    QTRY_COMPARE_WITH_TIMEOUT(m_root->calls().size(), 2, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboard").size(), 1, 20000);
    // The replaced upload's result, which the page has now, handed nothing
    // back: the batch's avrdude has the port.
    QVERIFY(!HeldPorts::isHeld(device));

    m_root->setMode("0");
    // Type 1 only compiles, so this command ends the batch without needing the port itself.
    page->sendJson(command("Uno", kPort, 1)); // ends the batch
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboards").size(), 1, 20000);
    // The batch over, the monitor has its port again and still works.
    QTRY_VERIFY_WITH_TIMEOUT(HeldPorts::isHeld(device), 20000);
    // Holding the port again is not enough; the round trip shows that bytes still pass in both
    // directions.
    QVERIFY(serial.roundTrip("ping", "pong"));
}

void tst_UploadChannel::batchRefusesABoardNamedTwice_data()
{
    // DEVICE and LINK are filled in by the test, as neither path is known before the
    // pseudo-terminal and its link exist.
    QTest::addColumn<QString>("again"); // the board's port by another name; DEVICE its path
    QTest::newRow("the same name") << "DEVICE";
    QTest::newRow("a path through the parent") << "/dev/../DEVICE";
    QTest::newRow("a path with an extra slash") << "/DEVICE";
    QTest::newRow("a link to it") << "LINK";
}

void tst_UploadChannel::batchRefusesABoardNamedTwice()
{
    QFETCH(QString, again);
    PtyDevice board;
    QTemporaryDir links;
    const QString link = links.filePath("board");
    QVERIFY(QFile::link(board.portName(), link));
    // For a device /dev/pts/3 the rows become "/dev/pts/3", "/dev/..//dev/pts/3", "//dev/pts/3"
    // and the path of the link, all leading to the same board.
    again.replace("LINK", link).replace("DEVICE", board.portName());
    m_compiler->setReply(FakeCompileServer::image("h"));
    auto page = openPage();
    QVERIFY(page);
    page->sendJson({{"funcKey", "burnToboards"},
                    {"id", 6},
                    {"board", "Uno"},
                    {"interfaces", QJsonArray{board.portName(), again}},
                    {"interfaceType", "serial"},
                    {"code", kCode},
                    {"burnType", 0}});
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboards").size(), 2, 20000);
    const QList<QJsonObject> results = page->messagesWithKey("burnToboards");
    // The refusal comes at once; the board itself is programmed once.
    QCOMPARE(results.first().value("interface").toString(), again);
    QCOMPARE(results.first().value("message").toString(), QString("interface listed twice"));
    QCOMPARE(results.last().value("interface").toString(), board.portName());
    QCOMPARE(results.last().value("result").toString(), QString("ok"));
    // One call for two entries: had the second spelling passed as another board, two avrdudes
    // would have been started on one device.
    QCOMPARE(m_root->calls().size(), 1);
}

void tst_UploadChannel::batchOntoMicrobits_data()
{
    QTest::addColumn<int>("boards");
    QTest::addColumn<bool>("told");  // the USB devices tell each drive's port
    QTest::addColumn<bool>("mixed"); // the first board a V2, the others V1s
    QTest::newRow("four boards") << 4 << true << false;
    // With a single board there is nothing to confuse, so the copy goes ahead although the drive's
    // port is unknown. With two in the next row it is refused for both.
    QTest::newRow("one board, drive not told") << 1 << false << false;
    QTest::newRow("two boards, drives not told") << 2 << false << false;
    QTest::newRow("a V2 and a V1") << 2 << true << true;
}

// One image onto every micro:bit on the hub, each copied to its own drive,
// each with its own progress and result; where the drives cannot be told
// apart, none of several boards is given another's image.
void tst_UploadChannel::batchOntoMicrobits()
{
    QFETCH(int, boards);
    QFETCH(bool, told);
    QFETCH(bool, mixed);
    SysfsFixture sys;
    QList<VolumeInfo> volumes;
    QStringList ports;
    std::vector<std::unique_ptr<QTemporaryDir>> drives;
    for (int i = 0; i < boards; ++i) {
        const QString port = QString("ttyACM%1").arg(i);
        const QString block = QString("sd%1").arg(QChar('b' + i));
        // Ties a port and a drive to one USB device. The first board, for example, is 1-1 with
        // ttyACM0 and sdb, the second 1-2 with ttyACM1 and sdc.
        sys.addBoard(QString("1-%1").arg(i + 1), port, block);
        drives.push_back(std::make_unique<QTemporaryDir>());
        if (mixed) {
            QFile details(drives.back()->filePath("DETAILS.TXT"));
            QVERIFY(details.open(QIODevice::WriteOnly));
            // The first four digits of the ID tell the variants apart: 9904 for the V2, 9901 for
            // the V1s.
            details.write(i == 0 ? "Unique ID: 9904360250974e45\r\n"
                                 : "Unique ID: 9901000052374e45\r\n");
        }
        // Listed in another order than the ports.
        volumes.prepend({"MICROBIT",
                         drives.back()->path(),
                         true,
                         false,
                         false,
                         told ? "/dev/" + block : QString()});
        // The ports run in the order of the boards, while the drives were put in front of one
        // another. For two boards the ports are 0, 1 and the drives 1, 0, so positions in the
        // lists do not pair them.
        ports.append(port);
    }
    UsbTopology::setInstance(std::make_shared<SysfsUsbTopology>(sys.root()));
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(volumes));
    const QByteArray image(9000, 'i');
    m_compiler->setReply(FakeCompileServer::image(image));
    auto page = openPage();
    QVERIFY(page);
    page->sendJson({{"funcKey", "burnToboards"},
                    {"id", 3},
                    {"board", "Microbit"},
                    {"interfaces", QJsonArray::fromStringList(ports)},
                    {"interfaceType", "serial"},
                    {"code", kCode},
                    {"burnType", 0}});
    QTRY_COMPARE_WITH_TIMEOUT(page->messagesWithKey("burnToboards").size(), boards, 20000);
    QCOMPARE(m_compiler->requestCount(), 1);
    // The batch is compiled once, for the first board's variant. In the mixed row that is a V2, so
    // the V1 beside it cannot use the image.
    QVERIFY(m_compiler->requests().at(0).body.contains(mixed ? "board-variant=v2" : "userid"));
    // Which boards must receive the image: in the mixed row only board 0, otherwise all of them if
    // the drives are told or there is just one board. Two boards with untold drives get false for
    // both.
    const auto copies = [&](int board) { return (told || boards == 1) && !(mixed && board > 0); };
    QSet<QString> reported;
    for (const QJsonObject &result : page->messagesWithKey("burnToboards")) {
        const int board = ports.indexOf(result.value("interface").toString());
        QCOMPARE(result.value("id").toInt(), 3);
        QCOMPARE(result.value("result").toString(), QString(copies(board) ? "ok" : "fail"));
        // A board that got its image has an empty cause. In the mixed row the other board is
        // refused for its variant; where drives are not told the cause is that they could not be
        // matched.
        QCOMPARE(result.value("cause").toString(),
                 QString(copies(board) ? ""
                         : mixed       ? Finding::MicrobitOtherVariant
                                       : Finding::MicrobitUnmatched));
        reported.insert(result.value("interface").toString());
    }
    // Together with the number of results above, this shows that each port reported exactly once.
    QCOMPARE(reported, QSet<QString>(ports.begin(), ports.end()));
    for (int i = 0; i < boards; ++i) {
        const QString target = drives.at(i)->filePath("corvane.ino.bin");
        // A refused board's drive is checked as well: the file must not be there at all.
        QCOMPARE(QFile::exists(target), copies(i));
        if (copies(i)) {
            QFile::setPermissions(target, QFileDevice::ReadOwner);
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), image);
        }
    }
    // Each board's own progress, to the end of its copy.
    for (const QString &port : ports) {
        const bool copied = copies(ports.indexOf(port));
        QList<int> percents;
        // In a batch the progress messages name their port, so each board's run can be picked out
        // from the mixed stream.
        for (const QJsonObject &message : page->messagesWithKey("burnPercent")) {
            if (message.value("interface") == port)
                percents.append(message.value("percent").toInt());
        }
        QVERIFY(percents.size() >= 2);
        QCOMPARE(percents.first(), 5);
        // 23 is the percentage once the compile is done. A refused board stops there, while a
        // copied one goes on to 100.
        QCOMPARE(percents.last(), copied ? 100 : 23);
    }
}

// No display is needed, as the guiless main makes a QCoreApplication. The .moc file is included
// last because its code needs the full declaration of the test class above.
QTEST_GUILESS_MAIN(tst_UploadChannel)
#include "tst_uploadchannel.moc"
