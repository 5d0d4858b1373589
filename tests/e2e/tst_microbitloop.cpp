// A page uploads a sketch to a simulated micro:bit V1: through the event
// channel, the real compile server (the nRF5 core and Debian's arm gcc), the
// copy onto the board's drive, QEMU booting the copied image, and back on the
// passthrough channel as the sketch's own output.

#include "childprocess.h"
#include "comscan.h"
#include "eventwebsocketserver.h"
#include "extraportsource.h"
#include "microbitsim.h"
#include "pageclient.h"
#include "passthwebsocketserver.h"
#include "scriptedvolumesource.h"
#include "settings.h"
#include "sysfsfixture.h"
#include "sysfsusbtopology.h"
#include "volumesource.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The table makes an image of several 4096-byte chunks, so that the copy
// reports progress along the way; the volatile index keeps all of it.
const char kSketch[] = "const unsigned char table[12000] = {1, 2, 3};\n"
                       "volatile unsigned int at = 2;\n"
                       "unsigned long n = 0;\n"
                       "void setup() { Serial.begin(115200); }\n"
                       "void loop() {\n"
                       "  Serial.print(\"micro:bit says \");\n"
                       "  Serial.print(n++);\n"
                       "  Serial.print(' ');\n"
                       "  Serial.println(table[at]);\n"
                       "  delay(100);\n"
                       "}\n";

bool copyTree(const QString &from, const QString &to)
{
    QDirIterator files(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString target = to + file.mid(from.size());
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

// A copy of the fixture's nRF5 core whose boards.local.txt links the timer
// shim into every sketch for the V1, as QEMU needs: the compile server finds
// it as it finds a user's core, and compiles with its own recipe.
QString coreForQemu(const QString &arduino, const QString &shim, const QString &hardware)
{
    const QString core = hardware + "/sandeepmistry/nRF5";
    if (!copyTree(arduino + "/hardware/sandeepmistry/nRF5", core)
        || !QFile::copy(shim, core + "/timershim.o"))
        return "cannot copy the nRF5 core and the timer shim to " + core;
    QFile local(core + "/boards.local.txt");
    if (!local.open(QIODevice::WriteOnly)
        || local.write("BBCmicrobit.compiler.c.elf.extra_flags="
                       "\"{runtime.platform.path}/timershim.o\"\n")
                   < 0)
        return "cannot write " + local.fileName();
    return QString();
}

QByteArray serialOutput(const PageClient &page)
{
    QByteArray bytes;
    for (const QJsonObject &message : page.messagesWithKey("serialData"))
        bytes += QByteArray::fromBase64(message.value("message").toString().toLatin1());
    return bytes;
}

// The "value" of the board's entry in the page's latest port list, if it is
// listed as a micro:bit.
QString listedMicrobit(const PageClient &page, const QString &port)
{
    const QList<QJsonObject> lists = page.messagesWithKey("refreshComList");
    if (lists.isEmpty())
        return QString();
    for (const QJsonValue &entry : lists.last().value("data").toArray()) {
        const QJsonObject object = entry.toObject();
        if (object.value("portName").toString() == port
            && object.value("boardName").toString() == "Microbit")
            return object.value("value").toString();
    }
    return QString();
}

// The first word of an image: the stack top the board starts with, at the
// end of the chip's RAM (16 KB on the V1's nRF51822, 128 KB on the V2's
// nRF52833).
quint32 stackTop(const QByteArray &image)
{
    if (image.size() < 4)
        return 0;
    return quint32(quint8(image[0])) | quint32(quint8(image[1])) << 8
           | quint32(quint8(image[2])) << 16 | quint32(quint8(image[3])) << 24;
}

// The agent as the headless one runs: both channels and the port scanner.
struct Agent
{
    explicit Agent(const Settings &settings)
        : events(settings)
        , passth(settings)
    {
        QObject::connect(
                &scanner, &comScan::comSend, &events, &eventWebSocketServer::onComScanRecv);
        QObject::connect(&events, &eventWebSocketServer::comGet, &scanner, &comScan::onComGetRecv);
        scanner.start();
    }
    ~Agent()
    {
        scanner.stop();
        scanner.wait();
    }

    eventWebSocketServer events;
    passthWebSocketServer passth;
    comScan scanner;
};

} // namespace

class tst_MicrobitLoop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void sketchRunsOnTheSimulatedBoard();
    void v2GetsTheV2Image();
    void twoBoardsFromOneCommand();

private:
    std::unique_ptr<Agent> startAgent(const MicrobitSim &board);
    // With the boards' drives installed by the caller.
    std::unique_ptr<Agent> startAgent(const QStringList &ports);
    // Uploads kSketch to the board from `page`, once the page lists it as a
    // micro:bit; the board's port is left in `port`, the progress in `percents`.
    QJsonObject
    upload(PageClient &page, const MicrobitSim &board, QString *port, QList<int> *percents);

    QTemporaryDir m_dir;
    QTemporaryDir m_build; // the agent's images
    QString m_qemu;
    quint16 m_compilePort = 0;
    ChildProcess m_compiler;
};

void tst_MicrobitLoop::initTestCase()
{
    const QString arduino = QStringLiteral(ARDUINO_FIXTURE_DIR);
    if (!QFileInfo::exists(arduino + "/hardware/sandeepmistry/nRF5/platform.txt"))
        QSKIP(qPrintable("no nRF5 core at " + arduino
                         + " (the test fixture: ../shared/arduino beside the clone, or "
                           "-DBOARDLINK_ARDUINO_FIXTURES=DIR): the micro:bit loop compiles with "
                           "its nRF5 core"));
    const QString shim = QStringLiteral(TIMER_SHIM);
    if (shim.isEmpty())
        QSKIP("no arm-none-eabi-gcc at configure time: the timer shim QEMU needs is not built");
    m_qemu = QStandardPaths::findExecutable("qemu-system-arm");
    if (m_qemu.isEmpty())
        QSKIP("no qemu-system-arm (Debian's qemu-system-arm, which scripts/deps test installs)");
    if (QStandardPaths::findExecutable("arm-none-eabi-gcc").isEmpty()
        || !QFileInfo::exists("/usr/include/newlib/stdlib.h"))
        QSKIP("no arm-none-eabi-gcc or newlib (gcc-arm-none-eabi, libnewlib-arm-none-eabi)");
    QVERIFY(m_dir.isValid());

    QDir root(m_dir.path());
    const QString copied = coreForQemu(arduino, shim, root.filePath("hardware"));
    QVERIFY2(copied.isEmpty(), qPrintable(copied));
    QVERIFY(root.mkpath("cache") && root.mkpath("home") && root.mkpath("config"));
    // Only the test's core: none of the user's folders or settings.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", root.filePath("home"));
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    for (const QString &name : env.keys()) {
        if (name.startsWith("ARDUINO_"))
            env.remove(name);
    }
    m_compiler.process.setProcessEnvironment(env);
    m_compiler.process.start(QStringLiteral(COMPILE_SERVER_EXECUTABLE),
                             {"--port",
                              "0",
                              "--hardware-dir",
                              root.filePath("hardware"),
                              "--build-cache",
                              root.filePath("cache"),
                              "--temp-dir",
                              m_dir.path(),
                              // The first compile waits for the warm-up,
                              // which takes long on a loaded machine.
                              "--queue-timeout-ms",
                              "240000"});
    m_compilePort = compileServerPort(m_compiler.process, Echo::On);
    QVERIFY(m_compilePort != 0);
}

void tst_MicrobitLoop::cleanupTestCase()
{
    VolumeSource::setInstance(nullptr);
    PortSource::setInstance(nullptr);
    UsbTopology::setInstance(nullptr);
    qunsetenv(ExtraPortSource::kVariable);
}

std::unique_ptr<Agent> tst_MicrobitLoop::startAgent(const MicrobitSim &board)
{
    board.installDrive();
    return startAgent(QStringList{board.portName()});
}

std::unique_ptr<Agent> tst_MicrobitLoop::startAgent(const QStringList &ports)
{
    // The boards' ports are listed as plugged-in micro:bits' would be.
    QStringList entries;
    for (const QString &port : ports)
        entries.append(port + "=0d28:0204");
    qputenv(ExtraPortSource::kVariable, entries.join(';').toLocal8Bit());
    PortSource::setInstance(nullptr);
    Settings settings;
    settings.listenAddresses = {QHostAddress(QHostAddress::LocalHost)};
    settings.eventPort = 0;
    settings.passthPort = 0;
    settings.compilePort = m_compilePort;
    settings.buildDir = m_build.path();
    // The compile server warms up every board at start: on a loaded machine
    // and with sanitizers that takes well over the default wait.
    settings.compileWaitMs = 240000;
    return std::make_unique<Agent>(settings);
}

QJsonObject tst_MicrobitLoop::upload(PageClient &page,
                                     const MicrobitSim &board,
                                     QString *port,
                                     QList<int> *percents)
{
    if (!QTest::qWaitFor([&] { return !listedMicrobit(page, board.portName()).isEmpty(); }, 30000))
        return {};
    *port = listedMicrobit(page, board.portName());
    page.sendJson({{"funcKey", "burnToboard"},
                   {"board", "Microbit"},
                   {"interface", *port},
                   {"interfaceType", "serial"},
                   {"burnType", 0},
                   {"code", QString::fromLatin1(QByteArray(kSketch).toBase64())}});
    if (!QTest::qWaitFor([&] { return !page.messagesWithKey("burnToboard").isEmpty(); }, 300000))
        return {};
    for (const QJsonObject &message : page.messagesWithKey("burnPercent"))
        percents->append(message.value("percent").toInt());
    return page.messagesWithKey("burnToboard").first();
}

void tst_MicrobitLoop::sketchRunsOnTheSimulatedBoard()
{
    MicrobitSim board(m_qemu);
    QVERIFY2(board.problem().isEmpty(), qPrintable(board.problem()));
    QSignalSpy booted(&board, &MicrobitSim::booted);
    const std::unique_ptr<Agent> agent = startAgent(board);
    QVERIFY(agent->events.isListening() && agent->passth.isListening());
    PageClient page;
    QVERIFY(page.open(loopbackUrl(agent->events.serverPort())));

    QElapsedTimer timer;
    timer.start();
    QString port;
    QList<int> percents;
    const QJsonObject result = upload(page, board, &port, &percents);
    const qint64 uploadMs = timer.elapsed();
    QVERIFY2(result.value("result") == "ok",
             qPrintable(QJsonDocument(result).toJson(QJsonDocument::Compact)));
    // 5 and 23 before the copy, then one step per chunk of the image to 100.
    QStringList steps;
    for (const int percent : percents)
        steps.append(QString::number(percent));
    QVERIFY2(percents.size() >= 5 && percents.mid(0, 2) == (QList<int>{5, 23})
                     && percents.last() == 100,
             qPrintable(steps.join(' ')));
    for (int i = 1; i < percents.size(); ++i)
        QVERIFY(percents.at(i - 1) < percents.at(i));

    QTRY_VERIFY2_WITH_TIMEOUT(
            booted.size() == 1,
            qPrintable("QEMU said: " + QString::fromLocal8Bit(board.qemuOutput())),
            60000);
    QVERIFY(!QFileInfo::exists(board.drivePath() + "/corvane.ino.bin")); // the board took it
    QCOMPARE(board.images().size(), 1);
    QCOMPARE(stackTop(board.images().first()), quint32(0x20004000));

    PageClient monitor;
    QVERIFY(monitor.open(loopbackUrl(agent->passth.serverPort())));
    const QJsonObject opened = monitor.request({{"funcKey", "openSerial"},
                                                {"port", port},
                                                {"portType", "serial"},
                                                {"baudRate", 115200},
                                                {"id", 5}});
    QCOMPARE(opened.value("result").toString(), QString("ok"));
    // A whole line of the sketch's, with the value it read from its table.
    const QRegularExpression line("micro:bit says \\d+ 3\\r\\n");
    QTRY_VERIFY2_WITH_TIMEOUT(
            QString::fromLatin1(serialOutput(monitor)).contains(line),
            qPrintable("the page heard: " + QString::fromLatin1(serialOutput(monitor).left(200))
                       + "\nQEMU said: " + QString::fromLocal8Bit(board.qemuOutput())),
            60000);
    qInfo("micro:bit loop: upload (compile and copy) %lld ms, first line of the sketch at the "
          "page %lld ms after the upload's result; progress %s",
          uploadMs,
          timer.elapsed() - uploadMs,
          qPrintable(steps.join(' ')));
}

// The drive's DETAILS.TXT names a V2: the agent asks for, and copies, the
// image built for its nRF52833.
void tst_MicrobitLoop::v2GetsTheV2Image()
{
    MicrobitSim board(m_qemu, MicrobitSim::Board::V2);
    QVERIFY2(board.problem().isEmpty(), qPrintable(board.problem()));
    const std::unique_ptr<Agent> agent = startAgent(board);
    QVERIFY(agent->events.isListening());
    PageClient page;
    QVERIFY(page.open(loopbackUrl(agent->events.serverPort())));
    QString port;
    QList<int> percents;
    const QJsonObject result = upload(page, board, &port, &percents);
    QVERIFY2(result.value("result") == "ok",
             qPrintable(QJsonDocument(result).toJson(QJsonDocument::Compact)));
    QTRY_COMPARE_WITH_TIMEOUT(board.images().size(), 1, 60000);
    QCOMPARE(stackTop(board.images().first()), quint32(0x20020000));
    QCOMPARE(board.boots(), 0);
}

// Two micro:bits on the hub, their drives mounted in the other order than
// their ports are listed: one command programs both from one compile, each
// through its own drive, told by the USB device the drive shares with the
// port, and each board runs the sketch.
void tst_MicrobitLoop::twoBoardsFromOneCommand()
{
    MicrobitSim first(m_qemu);
    MicrobitSim second(m_qemu);
    QVERIFY2(first.problem().isEmpty() && second.problem().isEmpty(),
             qPrintable(first.problem() + second.problem()));
    QSignalSpy firstBooted(&first, &MicrobitSim::booted);
    QSignalSpy secondBooted(&second, &MicrobitSim::booted);
    // The kernel names /dev/pts/N "pts!N" in sysfs.
    const auto kernelName = [](const QString &port) {
        return port.mid(QString("/dev/").size()).replace('/', '!');
    };
    SysfsFixture sys;
    sys.addBoard("1-1", kernelName(first.portName()), "sdb");
    sys.addBoard("1-2", kernelName(second.portName()), "sdc");
    UsbTopology::setInstance(std::make_shared<SysfsUsbTopology>(sys.root()));
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(
            QList<VolumeInfo>{{"MICROBIT", second.drivePath(), true, false, false, "/dev/sdc"},
                              {"MICROBIT", first.drivePath(), true, false, false, "/dev/sdb"}}));
    const std::unique_ptr<Agent> agent = startAgent({first.portName(), second.portName()});
    QVERIFY(agent->events.isListening());
    PageClient page;
    QVERIFY(page.open(loopbackUrl(agent->events.serverPort())));
    QVERIFY(QTest::qWaitFor(
            [&] {
                return !listedMicrobit(page, first.portName()).isEmpty()
                       && !listedMicrobit(page, second.portName()).isEmpty();
            },
            30000));
    const QStringList ports{listedMicrobit(page, first.portName()),
                            listedMicrobit(page, second.portName())};
    page.sendJson({{"funcKey", "burnToboards"},
                   {"id", 2},
                   {"board", "Microbit"},
                   {"interfaces", QJsonArray::fromStringList(ports)},
                   {"interfaceType", "serial"},
                   {"burnType", 0},
                   {"code", QString::fromLatin1(QByteArray(kSketch).toBase64())}});
    QTRY_COMPARE_WITH_TIMEOUT(page.messagesWithKey("burnToboards").size(), 2, 300000);
    for (const QJsonObject &result : page.messagesWithKey("burnToboards"))
        QVERIFY2(result.value("result") == "ok",
                 qPrintable(QJsonDocument(result).toJson(QJsonDocument::Compact)));
    QTRY_VERIFY2_WITH_TIMEOUT(firstBooted.size() == 1 && secondBooted.size() == 1,
                              qPrintable("QEMU said: " + QString::fromLocal8Bit(first.qemuOutput())
                                         + " / " + QString::fromLocal8Bit(second.qemuOutput())),
                              60000);
    QCOMPARE(first.images().size(), 1);
    QCOMPARE(second.images().size(), 1);
    QCOMPARE(first.images().first(), second.images().first());
    QCOMPARE(stackTop(first.images().first()), quint32(0x20004000));
}

QTEST_GUILESS_MAIN(tst_MicrobitLoop)
#include "tst_microbitloop.moc"
