#include "../scan/scriptedportsource.h"
#include "arduinoroot.h"
#include "logcapture.h"
#include "recordingfolderopener.h"
#include "settings.h"
#include "uno.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pty.h>
#include <unistd.h>

Q_DECLARE_METATYPE(QList<PortInfo>)

namespace {

PortInfo port(const QString &name, const QString &location)
{
    PortInfo info;
    info.portName = name;
    info.systemLocation = location;
    return info;
}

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
        m_thread.reset(QThread::create([=] {
            uno programmer(com, image, settings);
            programmer.setFinishTimeout(finishTimeout);
            m_uno.store(&programmer);
            m_result.store(programmer.burnHexFile() ? 1 : 0);
            m_uno.store(nullptr);
        }));
        m_thread->start();
    }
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
    std::atomic<int> m_result{-1};
};

} // namespace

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
};

void tst_Uno::init()
{
    m_root = std::make_unique<ArduinoRoot>();
    QVERIFY(m_root->isValid());
    m_build = std::make_unique<QTemporaryDir>();
    useRoot(m_root->path());
    PortSource::setInstance(std::make_shared<ScriptedPortSource>(
            QList<PortInfo>{port("COM7", "COM7"), port("ttyUSB0", "/dev/ttyUSB0")}));
}

void tst_Uno::cleanup()
{
    PortSource::setInstance(nullptr);
    FolderOpener::setInstance(nullptr);
}

void tst_Uno::useRoot(const QString &root)
{
    m_settings = Settings();
    m_settings.arduinoPath = root;
    m_settings.buildDir = m_build->path();
}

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
    QTest::newRow("listed name: its device") << "ttyUSB0"
                                             << "sketch.ino.hex"
                                             << "-P/dev/ttyUSB0";
    QTest::newRow("character device path") << "/dev/null"
                                           << "sketch.ino.hex"
                                           << "-P/dev/null";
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
    QVERIFY(log.contains((QStringList{m_root->toolPath()} + expected).join(' ')));
    QVERIFY(log.contains("end burnHexFile"));
}

void tst_Uno::refusedPorts_data()
{
    QTest::addColumn<QString>("com");
    QTest::newRow("network address") << "net:127.0.0.1:5555";
    QTest::newRow("name not in the list") << "ttyUSB9";
    QTest::newRow("regular file") << QString(); // filled in below: the image itself
    QTest::newRow("missing path") << "/dev/no-such-port";
    QTest::newRow("empty") << "";
    // The platform would cut the name at the zero byte and open /dev/null.
    QTest::newRow("character device, then a zero byte") << QString::fromUtf8("/dev/null\0x", 11);
    QTest::newRow("character device, then a line feed") << "/dev/null\n";
}

void tst_Uno::refusedPorts()
{
    QFETCH(QString, com);
    const QString file = image();
    if (QByteArray(QTest::currentDataTag()) == "regular file")
        com = file;
    LogCapture log;
    uno programmer(com, file, m_settings);
    QVERIFY(!programmer.burnHexFile());
    QVERIFY(m_root->calls().isEmpty());
    QVERIFY(log.contains("burnHex no such port: " + com));
}

void tst_Uno::outcomes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("removeTool");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("detail"); // how the page's detail starts
    QTest::newRow("exit 0") << "0" << false << true << "end burnHexFile"
                            << "";
    QTest::newRow("exit 1") << "1" << false << false << "burnHexFile exit error."
                            << "avrdude exited with code 1";
    QTest::newRow("exit 1 with its reason")
            << "refused" << false << false << "burnHexFile exit error."
            << "avrdude exited with code 1:\navrdude: ser_open(): can't open device\navrdude done.";
    QTest::newRow("missing tool") << "0" << true << false << "burnHex FailedToStart"
                                  << "avrdude could not be started";
    QTest::newRow("crash") << "segv" << false << false << "burnHex Crashed"
                           << "avrdude crashed";
}

void tst_Uno::outcomes()
{
    QFETCH(QString, mode);
    QFETCH(bool, removeTool);
    QFETCH(bool, result);
    QFETCH(QString, logLine);
    QFETCH(QString, detail);
    m_root->setMode(mode);
    if (removeTool)
        m_root->removeTool();
    LogCapture log;
    uno programmer("COM7", image(), m_settings);
    QCOMPARE(programmer.burnHexFile(), result);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
    QCOMPARE(m_root->calls().size(), removeTool ? 0 : 1);
    if (detail.isEmpty())
        QVERIFY(programmer.failureDetail().isEmpty());
    else
        QVERIFY2(programmer.failureDetail().startsWith(detail),
                 qPrintable(programmer.failureDetail()));
}

void tst_Uno::longOutputKeepsItsLastLines()
{
    m_root->setMode("flood");
    uno programmer("COM7", image(), m_settings);
    QVERIFY(!programmer.burnHexFile());
    const QString detail = programmer.failureDetail();
    QVERIFY(detail.toUtf8().size() <= uno::kDetailLimit);
    QVERIFY2(detail.startsWith("avrdude exited with code 1:\n"), qPrintable(detail.left(200)));
    QVERIFY(detail.endsWith("avrdude: stk500_recv(): programmer is not responding"));
    // Whole lines only, the newest kept.
    QVERIFY(detail.contains("noise line 1999 ---"));
    const QString firstKept = detail.section('\n', 1, 1);
    QVERIFY2(firstKept.startsWith("avrdude: noise line "), qPrintable(firstKept));
}

void tst_Uno::closeWhileWaiting()
{
    m_root->setMode("sleep");
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    BurnOnThread burn("COM7", image(), m_settings);
    QTRY_COMPARE_WITH_TIMEOUT(m_root->calls().size(), 1, 20000);
    burn.processClose();
    QTRY_VERIFY_WITH_TIMEOUT(burn.isFinished(), 20000);
    QCOMPARE(burn.result(), 0);
    QVERIFY(log.contains("burnHex Crashed"));
    QVERIFY(processGone(m_root->calls().at(0)));
    // Far from the 30 s the wait would otherwise take.
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
}

void tst_Uno::closeWithoutToolHasNoEffect()
{
    uno programmer("COM7", image(), m_settings);
    programmer.processClose();
    QVERIFY(programmer.burnHexFile());
    QCOMPARE(m_root->calls().size(), 1);
}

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
    programmer.setFinishTimeout(300);
    QVERIFY(!programmer.burnHexFile());
    QVERIFY(log.contains("burnHex Timedout"));
    QCOMPARE(m_root->calls().size(), 1);
    QVERIFY(processGone(m_root->calls().at(0)));
}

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
    ArduinoRoot links(ArduinoRoot::SystemAvrdude);
    QVERIFY(links.isValid());
    useRoot(links.path());

    if (!silentTerminal) {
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
    QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                char buffer[256];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0)
                    heard.append(buffer, int(n));
                return heard.contains("\x30\x20");
            }(),
            20000);
    QVERIFY(!burn.isFinished());
    burn.processClose();
    QTRY_VERIFY_WITH_TIMEOUT(burn.isFinished(), 20000);
    QCOMPARE(burn.result(), 0);
    QVERIFY(log.contains("burnHex Crashed"));
    bool named = false;
    for (const QString &line : log.lines())
        named = named || line.contains(" -P" + QString::fromLocal8Bit(name) + " -b115200 ");
    QVERIFY2(named, "avrdude was handed the terminal's device path");
}

QTEST_GUILESS_MAIN(tst_Uno)
#include "tst_uno.moc"
