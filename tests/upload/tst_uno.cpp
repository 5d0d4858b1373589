/*
 * Runs the uno programmer against a scripted avrdude and checks the command line it builds, the
 * cause and detail it reports on failure, and how a running tool is ended. init() makes a tool
 * root, a build folder and a process-wide port list; a test then picks the tool's behaviour with
 * setMode(), builds a uno from m_settings and calls burnHexFile(). The outcome is read from the
 * programmer, from m_root's record of calls and from a LogCapture made before the call it
 * witnesses. Tests that close a waiting tool run the upload on a second thread.
 */
#include "../scan/scriptedportsource.h"
#include "arduinoroot.h"
#include "finding.h"
#include "logcapture.h"
#include "recordingfolderopener.h"
#include "settings.h"
#include "uno.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(QList<PortInfo>)

namespace {

// The list name of the pseudo-terminal that init() creates. Tests whose result depends on the
// state of a real device use it, as init() lists COM7 and ttyUSB0 without creating a device for
// them.
const char kFreePort[] = "ttyBL9";

// Sets just the name and the location; causes() adds the USB numbers itself where a row needs
// them.
PortInfo port(const QString &name, const QString &location)
{
    PortInfo info;
    info.portName = name;
    info.systemLocation = location;
    return info;
}

// Signal 0 delivers nothing and only asks whether the pid could be signalled. ESRCH is required
// because kill() also fails, with EPERM, for a live process of another user. A child that has
// exited but was not waited for still exists for kill(), so true also means that the tool was
// reaped.
bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Runs one burnHexFile on a thread of its own, as the upload job does, so
// that the test's thread can close the tool while it waits.
class BurnOnThread
{
public:
    BurnOnThread(const QString &com,
                 const QString &image,
                 const Settings &settings,
                 int finishTimeout = 30000)
    {
        // Started in the body, not in the initialiser list: the thread writes m_uno and m_result,
        // which are declared after m_thread and would not be initialised yet. The parameters are
        // captured by value because the thread outlives this call.
        m_thread.reset(QThread::create([=] {
            uno programmer(com, image, settings);
            programmer.setFinishTimeout(finishTimeout);
            // Published once the time-out is set and withdrawn before programmer leaves its scope;
            // outside that span processClose() finds null and does nothing.
            m_uno.store(&programmer);
            m_result.store(programmer.burnHexFile() ? 1 : 0);
            m_uno.store(nullptr);
        }));
        m_thread->start();
    }
    // Waits without a limit, since the thread still writes to this object's members. A test that
    // returns early on a failed check therefore stays here until burnHexFile() returns.
    ~BurnOnThread() { m_thread->wait(); }

    void processClose()
    {
        if (uno *programmer = m_uno.load())
            programmer->processClose();
    }
    bool isFinished() const { return m_thread->isFinished(); }
    int result() const { return m_result.load(); }

private:
    std::unique_ptr<QThread> m_thread;
    std::atomic<uno *> m_uno{nullptr};
    // -1 until burnHexFile() has returned, then 1 for true and 0 for false, so a 0 stands for a
    // failed upload and not for one still under way.
    std::atomic<int> m_result{-1};
};

// A program of the test's own that holds a device open: a copy of sleep under
// `name`, its standard input the device, so /proc shows `name` holding it.
class Holder
{
public:
    // If the copy or its permissions fail, the process is not started and pid() is 0, which
    // causes() checks before it goes on.
    Holder(const QString &name, const QString &device)
    {
        const QString path = m_dir.path() + "/" + name;
        if (!QFile::copy("/bin/sleep", path)
            || !QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
            return;
        m_process.setStandardInputFile(device);
        m_process.start(path, {"120"});
        m_process.waitForStarted(30000);
    }
    // kill() only sends the signal. The wait reaps the child, so the device is let go and the
    // program is no longer running when m_dir removes its file.
    ~Holder()
    {
        m_process.kill();
        m_process.waitForFinished(30000);
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

// Debian's brltty rule names the CH340 by its USB product, as here.
const char kBrlttyRule[] = "# Device: 1A86:7523\n"
                           "ENV{PRODUCT}==\"1a86/7523/*\", ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\", "
                           "GOTO=\"brltty_usb_run\"\n";

} // namespace

// Qt Test calls init() and cleanup() around each data row as well as each plain test, so the tool
// root, its recorded calls and the build folder are new for every row.
class tst_Uno : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void arguments_data();
    void arguments();
    void refusedPorts_data();
    void refusedPorts();
    void outcomes_data();
    void outcomes();
    void longOutputKeepsItsLastLines();
    void causes_data();
    void causes();
    void closeWhileWaiting();
    void closeWithoutToolHasNoEffect();
    void secondCallAfterFailure();
    void stillRunningAfterWaits();
    void toolOutputIsNotLogged();
    void openFilePathShowsBuildFolder();
    void realAvrdude_data();
    void realAvrdude();

private:
    void useRoot(const QString &root);
    QString image(const QString &name = "sketch.ino.hex");

    std::unique_ptr<ArduinoRoot> m_root;
    std::unique_ptr<QTemporaryDir> m_build;
    Settings m_settings;
    // Held open for the length of a test, because the slave's device node goes away with its
    // master; -1 means that there is none to close.
    int m_freeMaster = -1;
};

void tst_Uno::init()
{
    m_root = std::make_unique<ArduinoRoot>();
    QVERIFY(m_root->isValid());
    m_build = std::make_unique<QTemporaryDir>();
    useRoot(m_root->path());
    // A pseudo-terminal that nobody holds open: its slave side is closed again.
    int slave = -1;
    // openpty() writes the slave's path here without being told the size of the buffer, so there
    // is ample room for a path such as /dev/pts/3.
    char name[256] = {};
    QCOMPARE(::openpty(&m_freeMaster, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    // The pseudo-terminal has to stay the last entry: causes() finds its device with
    // ports().last().
    PortSource::setInstance(std::make_shared<ScriptedPortSource>(
            QList<PortInfo>{port("COM7", "COM7"),
                            port("ttyUSB0", "/dev/ttyUSB0"),
                            port(kFreePort, QString::fromLocal8Bit(name))}));
}

// The descriptor may still be -1 if init() stopped before openpty(). The folder opener is reset
// here, not in the one test that sets it, so that a failed check there does not leave the recorder
// installed.
void tst_Uno::cleanup()
{
    if (m_freeMaster >= 0)
        ::close(m_freeMaster);
    m_freeMaster = -1;
    PortSource::setInstance(nullptr);
    FolderOpener::setInstance(nullptr);
}

// Begins again with default Settings, so no value from an earlier call survives. It reads
// m_build's path, which is why init() creates that folder first.
void tst_Uno::useRoot(const QString &root)
{
    m_settings = Settings();
    m_settings.arduinoPath = root;
    m_settings.buildDir = m_build->path();
}

// Writes the shortest valid Intel HEX file, a lone end-of-file record: length 00, address 0000,
// type 01, checksum FF. mkpath() is there for names with a folder in them, such as "my sketch/a b
// -P x.hex".
QString tst_Uno::image(const QString &name)
{
    const QString path = m_build->path() + "/" + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(":00000001FF\n");
    return path;
}

void tst_Uno::arguments_data()
{
    QTest::addColumn<QString>("com");
    QTest::addColumn<QString>("imageName");
    QTest::addColumn<QString>("portArgument");
    QTest::newRow("COM7") << "COM7"
                          << "sketch.ino.hex"
                          << "-PCOM7";
    // The programmer looks the name up in the port list and hands avrdude the device path found
    // there.
    QTest::newRow("listed name: its device") << "ttyUSB0"
                                             << "sketch.ino.hex"
                                             << "-P/dev/ttyUSB0";
    // The path is matched by the place it leads to, but the argument carries the list's spelling
    // of it and not the page's.
    QTest::newRow("listed device by another path") << "/dev/../dev/ttyUSB0"
                                                   << "sketch.ino.hex"
                                                   << "-P/dev/ttyUSB0";
    // The name contains spaces and a " -P " of its own. It must arrive as one argument; a command
    // line that was split at spaces would give avrdude a second port option.
    QTest::newRow("image path with spaces") << "COM7"
                                            << "my sketch/a b -P x.hex"
                                            << "-PCOM7";
}

void tst_Uno::arguments()
{
    QFETCH(QString, com);
    QFETCH(QString, imageName);
    QFETCH(QString, portArgument);
    const QString file = image(imageName);
    LogCapture log;
    // No setMode() is needed: a new ArduinoRoot's tool succeeds.
    uno programmer(com, file, m_settings);
    QVERIFY(programmer.burnHexFile());

    const QString root = m_root->path();
    const QStringList expected{"-C" + root + "/hardware/tools/avr/etc/avrdude.conf",
                               "-v",
                               "-patmega328p",
                               "-carduino",
                               portArgument,
                               "-b115200",
                               "-D",
                               "-Uflash:w:" + file + ":i"};
    QCOMPARE(m_root->lastArguments(), expected);
    QCOMPARE(m_root->calls().size(), 1);
    QVERIFY(log.contains("start burnHexFile " + file));
    // The log joins the arguments with single spaces and adds no quotes, so for the image path
    // with spaces the logged line differs from what a shell would need. The exact arguments are
    // checked above, as a list.
    QVERIFY(log.contains((QStringList{m_root->toolPath()} + expected).join(' ')));
    QVERIFY(log.contains("end burnHexFile"));
}

// Port names a page might send that must not reach avrdude. In the zero-byte row the length 11
// counts the nine characters of /dev/null, the zero byte and the x; without it the text would end
// at the zero byte and the row would repeat the one before.
void tst_Uno::refusedPorts_data()
{
    QTest::addColumn<QString>("com");
    QTest::newRow("network address") << "net:127.0.0.1:5555";
    QTest::newRow("name not in the list") << "ttyUSB9";
    QTest::newRow("regular file") << QString(); // filled in below: the image itself
    QTest::newRow("missing path") << "/dev/no-such-port";
    QTest::newRow("empty") << "";
    // A device the agent does not list is no port for a page, a terminal least of all.
    QTest::newRow("character device not listed") << "/dev/null";
    // The platform would cut the name at the zero byte and open /dev/null.
    QTest::newRow("character device, then a zero byte") << QString::fromUtf8("/dev/null\0x", 11);
    QTest::newRow("character device, then a line feed") << "/dev/null\n";
}

void tst_Uno::refusedPorts()
{
    QFETCH(QString, com);
    const QString file = image();
    // The data function runs before init() has made the build folder, so the path of a regular
    // file can be filled in only here.
    if (QByteArray(QTest::currentDataTag()) == "regular file")
        com = file;
    LogCapture log;
    uno programmer(com, file, m_settings);
    QVERIFY(!programmer.burnHexFile());
    // The refusal has to come before the tool is started, not from the tool's own failure to open
    // the port.
    QVERIFY(m_root->calls().isEmpty());
    QVERIFY(log.contains("burnHex no such port: " + com));
}

void tst_Uno::outcomes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("removeTool");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("detail"); // what the page's detail says after the cause's words
    QTest::addColumn<QString>("cause");
    QTest::newRow("exit 0") << "0" << false << true << "end burnHexFile"
                            << ""
                            << "";
    QTest::newRow("exit 1") << "1" << false << false << "burnHexFile exit error."
                            << "avrdude exited with code 1" << Finding::AvrdudeFailed;
    // Here the tool also writes two lines, and both must follow the exit code in the detail.
    QTest::newRow("exit 1 with its reason")
            << "refused" << false << false << "burnHexFile exit error."
            << "avrdude exited with code 1:\navrdude: ser_open(): can't open device\navrdude done."
            << Finding::AvrdudeFailed;
    QTest::newRow("missing tool") << "0" << true << false << "burnHex FailedToStart"
                                  << "avrdude could not be started" << Finding::AvrdudeMissing;
    QTest::newRow("crash") << "segv" << false << false << "burnHex Crashed"
                           << "avrdude crashed" << Finding::AvrdudeFailed;
}

void tst_Uno::outcomes()
{
    QFETCH(QString, mode);
    QFETCH(bool, removeTool);
    QFETCH(bool, result);
    QFETCH(QString, logLine);
    QFETCH(QString, detail);
    QFETCH(QString, cause);
    m_root->setMode(mode);
    if (removeTool)
        m_root->removeTool();
    LogCapture log;
    uno programmer(kFreePort, image(), m_settings); // a device nobody holds
    QCOMPARE(programmer.burnHexFile(), result);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
    // A tool that was removed cannot run and so leaves no recorded call; in the other rows exactly
    // one start is expected, without a retry.
    QCOMPARE(m_root->calls().size(), removeTool ? 0 : 1);
    QCOMPARE(programmer.failureCause(), cause);
    // Success must leave the detail empty. After a failure the text starts with words for the
    // cause, then a blank line, then the part given in the row.
    if (detail.isEmpty())
        QVERIFY(programmer.failureDetail().isEmpty());
    else
        QVERIFY2(programmer.failureDetail().contains("\n\n" + detail),
                 qPrintable(programmer.failureDetail()));
}

void tst_Uno::longOutputKeepsItsLastLines()
{
    m_root->setMode("flood");
    uno programmer(kFreePort, image(), m_settings); // a device nobody holds
    QVERIFY(!programmer.burnHexFile());
    const QString detail = programmer.failureDetail();
    // The limit counts UTF-8 bytes, not characters, so the text is converted before it is
    // measured.
    QVERIFY(detail.toUtf8().size() <= uno::kDetailLimit);
    // The cause's words first, then the reason and avrdude's last lines.
    QCOMPARE(programmer.failureCause(), QString(Finding::NoBootloader));
    const QString reason = "\n\navrdude exited with code 1:\n";
    QVERIFY2(detail.contains(reason), qPrintable(detail.left(400)));
    QVERIFY(detail.endsWith("avrdude: stk500_recv(): programmer is not responding"));
    // Whole lines only, the newest kept.
    QVERIFY(detail.contains("noise line 1999 ---"));
    // Takes the first line of tool output that was kept: mid() skips past the reason and section()
    // stops at the next line end. A cut in the middle of a line would leave a fragment without the
    // "avrdude: " prefix.
    const QString firstKept
            = detail.mid(detail.indexOf(reason) + reason.size()).section('\n', 0, 0);
    QVERIFY2(firstKept.startsWith("avrdude: noise line "), qPrintable(firstKept));
}

// Each cause an Uno upload can fail with, produced for real: the stand-in
// avrdude prints the real tool's words for the case, and the port is a
// pseudo-terminal that another program, ModemManager or this process holds,
// that this user may not open, or that goes away during the write.
void tst_Uno::causes_data()
{
    QTest::addColumn<QString>("mode");
    // How causes() prepares the port: empty leaves it free, "held:NAME" lets a program called NAME
    // hold it, "self" opens it in this process, "denied" closes it to the user, and "link:NAME"
    // reaches it through a link called NAME.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("text"); // a part of the cause's words

    QTest::newRow("nothing answers (avrdude 7.1)")
            << "silent"
            << "" << 0x2341 << 0x0043 << Finding::NoBootloader << "nothing came back on";
    QTest::newRow("nothing answers (avrdude 6.3)")
            << "silent6"
            << "" << 0x1a86 << 0x7523 << Finding::NoBootloader
            << "burn the bootloader with an ISP programmer";
    QTest::newRow("a sketch answers") << "sketch"
                                      << "" << 0 << 0 << Finding::SketchBusy
                                      << "a sketch answered in its place (\"count 12\")";
    QTest::newRow("noise at another speed")
            << "noise"
            << "" << 0 << 0 << Finding::WrongBoard << "at another speed";
    // The tool behaves as in the first row; only the product number differs. 2341:0043 gives
    // NoBootloader, while 2341:8036 identifies a Leonardo and gives WrongBoard.
    QTest::newRow("a Leonardo on the port") << "silent"
                                            << "" << 0x2341 << 0x8036 << Finding::WrongBoard
                                            << "is an Arduino Leonardo (USB 2341:8036), not an Uno";
    QTest::newRow("another chip (avrdude 7.1)")
            << "signature"
            << "" << 0 << 0 << Finding::ChipMismatch
            << "the board's chip is ATmega168 (signature 0x1e9406), not the ATmega328P";
    QTest::newRow("another chip (avrdude 6.3)")
            << "signature6"
            << "" << 0 << 0 << Finding::ChipMismatch << "ATmega328PB (signature 0x1e9516)";
    QTest::newRow("held by another program") << "busy"
                                             << "held:screen" << 0 << 0 << Finding::PortHeld
                                             << "is held by another program, screen (pid ";
    // The tool's words are again those of a board that does not answer. The program found holding
    // the port outweighs them, or the cause would be NoBootloader.
    QTest::newRow("held by ModemManager") << "silent"
                                          << "held:ModemManager" << 0 << 0 << Finding::ModemManager
                                          << "sudo systemctl disable --now ModemManager";
    QTest::newRow("held by this agent's monitor")
            << "busy"
            << "self" << 0 << 0 << Finding::PortHeldByMonitor
            << "held by a serial monitor of a page on this agent";
    // No holder can be found here, so the cause rests on avrdude's words alone and the text can
    // name no program.
    QTest::newRow("held by a program nobody sees")
            << "busy"
            << "" << 0 << 0 << Finding::PortHeld
            << "was held by another program when avrdude tried to open it";
    QTest::newRow("no permission")
            << "denied"
            << "denied" << 0 << 0 << Finding::PermissionGroup << "this user (pupil) may not open";
    QTest::newRow("unplugged during the upload")
            << "vanish"
            << "link:ttyACM9" << 0x2341 << 0x0043 << Finding::PortVanished
            << "went away: the board was unplugged";
    // Fails like the row above, but this port's numbers, 1a86:7523, are those in kBrlttyRule,
    // which turns a vanished port into the brltty cause.
    QTest::newRow("a CH340 that brltty takes")
            << "vanish"
            << "link:ttyUSB9" << 0x1a86 << 0x7523 << Finding::Brltty << "sudo apt remove brltty";
    QTest::newRow("a failure nobody knows") << "1"
                                            << "" << 0 << 0 << Finding::AvrdudeFailed
                                            << "avrdude's own words, if it wrote any, follow";
}

void tst_Uno::causes()
{
    QFETCH(QString, mode);
    QFETCH(QString, setup);
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QString, cause);
    QFETCH(QString, text);

    // Must be read before the port list is replaced further down.
    const QString pty = PortSource::instance()->ports().last().systemLocation; // nobody's
    QTemporaryDir dir;
    const QString rules = dir.path() + "/rules.d";
    QVERIFY(QDir().mkpath(rules));
    {
        QFile rule(rules + "/85-brltty.rules");
        QVERIFY(rule.open(QIODevice::WriteOnly));
        rule.write(kBrlttyRule);
    }
    // The rule folder and the user are given by the test, so that neither the rules installed on
    // the machine nor the account running the test decides the cause.
    PortDiagnosis::Environment environment;
    environment.ruleFolders = QStringList{rules};
    Identity who;
    who.uid = 0; // root: every node may be opened, unless the row says otherwise
    who.name = "root";

    QString portName = kFreePort;
    QString device = pty;
    std::unique_ptr<Holder> holder;
    int own = -1;
    // A failed QVERIFY or QCOMPARE returns from the function at once, so the descriptor is closed
    // by a guard and not by a last statement.
    const auto closeOwn = qScopeGuard([&] {
        if (own >= 0)
            ::close(own);
    });
    if (setup.startsWith("held:")) {
        holder = std::make_unique<Holder>(setup.mid(5), pty);
        QVERIFY(holder->pid() > 0);
    } else if (setup == "self") {
        // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
        own = ::open(QFile::encodeName(pty).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(own >= 0);
    } else if (setup == "denied") {
        // Mode 0600 leaves access to the owner alone. The test process keeps its own rights; it is
        // the identity handed to the diagnosis that may not open the node.
        QCOMPARE(::chmod(QFile::encodeName(pty).constData(), 0600), 0);
        who.uid = 4242; // neither the node's owner nor in its group
        who.name = "pupil";
    } else if (setup.startsWith("link:")) {
        portName = setup.mid(5);
        // The link gives the port a name and a node of its own, which can vanish while the
        // pseudo-terminal behind it stays.
        device = dir.path() + "/" + portName;
        QVERIFY(QFile::link(pty, device));
    }
    environment.identity = who;
    PortInfo listed = port(portName, device);
    listed.vendorIdentifier = quint16(vendor);
    listed.productIdentifier = quint16(product);
    // Replaces init()'s list with this one port, as the USB numbers have to be in the list the
    // programmer looks into.
    PortSource::setInstance(std::make_shared<ScriptedPortSource>(QList<PortInfo>{listed}));

    m_root->setMode(mode);
    LogCapture log;
    uno programmer(portName, image(), m_settings);
    programmer.setDiagnosisEnvironment(environment);
    QVERIFY(!programmer.burnHexFile());
    QCOMPARE(m_root->calls().size(), 1);
    QCOMPARE(programmer.failureCause(), cause);
    const QString detail = programmer.failureDetail();
    QVERIFY2(detail.contains(text), qPrintable(detail));
    if (holder)
        QVERIFY2(detail.contains(QString("(pid %1)").arg(holder->pid())), qPrintable(detail));
    // The cause's words lead; avrdude's own last lines follow them.
    QVERIFY2(detail.contains("\n\navrdude exited with code 1"), qPrintable(detail));
    // In mode "1" the tool just exits with code 1, so there is no closing line to expect.
    QVERIFY(detail.endsWith("avrdude done.  Thank you.") || mode == "1");
    bool logged = false;
    for (const QString &line : log.lines())
        logged = logged || line.startsWith("upload failed: " + cause + ": ");
    QVERIFY(logged);
}

void tst_Uno::closeWhileWaiting()
{
    m_root->setMode("sleep");
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    BurnOnThread burn("COM7", image(), m_settings);
    // The recorded call shows that the tool is running; a close sent earlier could find nothing to
    // end.
    QTRY_COMPARE_WITH_TIMEOUT(m_root->calls().size(), 1, 20000);
    burn.processClose();
    QTRY_VERIFY_WITH_TIMEOUT(burn.isFinished(), 20000);
    // 0 is a real result, false from burnHexFile(); -1 would mean that it had not returned.
    QCOMPARE(burn.result(), 0);
    QVERIFY(log.contains("burnHex Crashed"));
    QVERIFY(processGone(m_root->calls().at(0)));
    // Far from the 30 s the wait would otherwise take.
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
}

// A close with nothing running must leave no trace in the programmer: the upload after it has to
// succeed, not count as cancelled.
void tst_Uno::closeWithoutToolHasNoEffect()
{
    uno programmer("COM7", image(), m_settings);
    programmer.processClose();
    QVERIFY(programmer.burnHexFile());
    QCOMPARE(m_root->calls().size(), 1);
}

// One programmer is used twice, so nothing of the crash may stick to it. The log capture starts
// after the first upload, and its "end burnHexFile" can only come from the second.
void tst_Uno::secondCallAfterFailure()
{
    uno programmer("COM7", image(), m_settings);
    m_root->setMode("segv");
    QVERIFY(!programmer.burnHexFile());
    m_root->setMode("0");
    LogCapture log;
    QVERIFY(programmer.burnHexFile());
    QVERIFY(log.contains("end burnHexFile"));
    QCOMPARE(m_root->calls().size(), 2);
}

void tst_Uno::stillRunningAfterWaits()
{
    m_root->setMode("sleep");
    LogCapture log;
    uno programmer("COM7", image(), m_settings);
    // 300 ms is far shorter than the tool's sleep. The programmer has to give up by itself and end
    // the tool, which must be gone by the time burnHexFile() returns.
    programmer.setFinishTimeout(300);
    QVERIFY(!programmer.burnHexFile());
    QVERIFY(log.contains("burnHex Timedout"));
    QCOMPARE(m_root->calls().size(), 1);
    QVERIFY(processGone(m_root->calls().at(0)));
}

// The log may tell that the tool wrote to standard output or standard error, but none of the text
// itself. The loop looks for the mark of that text in every line.
void tst_Uno::toolOutputIsNotLogged()
{
    m_root->setMode("chatter");
    LogCapture log;
    uno programmer("COM7", image(), m_settings);
    QVERIFY(programmer.burnHexFile());
    QVERIFY(log.contains("output"));
    QVERIFY(log.contains("errorput"));
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains("STANDIN"), qPrintable(line));
}

void tst_Uno::openFilePathShowsBuildFolder()
{
    // Shared with FolderOpener, so the test can still read from it which folder was asked for.
    auto opener = std::make_shared<RecordingFolderOpener>();
    FolderOpener::setInstance(opener);
    uno programmer("COM7", image(), m_settings);
    const QString folder = m_build->path();
    // A later change of the setting does not move the programmer's folder.
    useRoot(m_root->path() + "/elsewhere");
    programmer.openFilePath();
    QCOMPARE(opener->opened(), QStringList{folder});
    QVERIFY(m_root->calls().isEmpty());
}

void tst_Uno::realAvrdude_data()
{
    QTest::addColumn<bool>("silentTerminal"); // else a character device that is no terminal
    QTest::newRow("not a terminal: avrdude exits 1") << false;
    QTest::newRow("silent pseudo-terminal: closed while it waits") << true;
}

void tst_Uno::realAvrdude()
{
    QFETCH(bool, silentTerminal);
    if (!QFileInfo::exists("/usr/bin/avrdude") || !QFileInfo::exists("/etc/avrdude.conf"))
        QSKIP("Debian's avrdude is not installed (apt-get install avrdude)");
    // From here on m_settings leads to the installed avrdude, and m_root's scripted tool and its
    // record of calls play no part.
    ArduinoRoot links(ArduinoRoot::SystemAvrdude);
    QVERIFY(links.isValid());
    useRoot(links.path());

    if (!silentTerminal) {
        // /dev/null has to be listed, or the programmer would refuse it, as refusedPorts() shows,
        // before avrdude was started.
        PortSource::setInstance(std::make_shared<ScriptedPortSource>(
                QList<PortInfo>{port("null", "/dev/null")})); // listed, if no terminal
        LogCapture log;
        uno programmer("/dev/null", image(), m_settings);
        QVERIFY(!programmer.burnHexFile());
        QVERIFY(log.contains("burnHexFile exit error."));
        return;
    }

    int master = -1;
    int slave = -1;
    char name[256] = {};
    QCOMPARE(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The slave stays open on the test's side too. Once it had no user left, reads from the master
    // would fail instead of reporting that nothing has come yet.
    const auto closeBoth = qScopeGuard([&] {
        ::close(slave);
        ::close(master);
    });
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    PortSource::setInstance(std::make_shared<ScriptedPortSource>(
            QList<PortInfo>{port("ttyBL0", QString::fromLocal8Bit(name))}));

    LogCapture log;
    BurnOnThread burn("ttyBL0", image(), m_settings);
    // avrdude opened the terminal and asks for the bootloader's sync:
    // STK_GET_SYNC (0x30) followed by CRC_EOP (0x20).
    QByteArray heard;
    // The macro calls the lambda again until it returns true. heard keeps what came before, since
    // the two bytes may arrive in separate reads. The master is non-blocking, so a read with
    // nothing waiting returns at once and the time limit can take effect.
    QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                char buffer[256];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0)
                    heard.append(buffer, int(n));
                return heard.contains("\x30\x20");
            }(),
            20000);
    // The test never answers the request, so avrdude must still be waiting when it is closed.
    QVERIFY(!burn.isFinished());
    burn.processClose();
    QTRY_VERIFY_WITH_TIMEOUT(burn.isFinished(), 20000);
    QCOMPARE(burn.result(), 0);
    QVERIFY(log.contains("burnHex Crashed"));
    bool named = false;
    // The text around the path makes it match as a whole argument: "/dev/pts/1" does not match a
    // line that names "/dev/pts/12".
    for (const QString &line : log.lines())
        named = named || line.contains(" -P" + QString::fromLocal8Bit(name) + " -b115200 ");
    QVERIFY2(named, "avrdude was handed the terminal's device path");
}

// Runs with a QCoreApplication, so no display is needed. The .moc include after it brings in the
// meta-object code of the class, which is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Uno)
#include "tst_uno.moc"
