#include "../scan/scriptedportsource.h"
#include "arduinoroot.h"
#include "burnthread.h"
#include "comscan.h"
#include "fakecompileserver.h"
#include "gatedvolumesource.h"
#include "logcapture.h"
#include "scannedports.h"
#include "scriptedvolumesource.h"
#include "settings.h"

#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Records a job's progress and results on the test's thread. The job emits
// them from its own thread, where a QSignalSpy would append to its list while
// the test reads it; queued delivery to this object keeps both on one thread.
class JobRecorder : public QObject
{
public:
    explicit JobRecorder(burnThread *job)
    {
        connect(job, &burnThread::percentSend, this, [this](const QString &, int percent) {
            percents.append(percent);
        });
        connect(job,
                &burnThread::burnResultReport,
                this,
                [this](const QString &,
                       int,
                       const QString &,
                       const QString &,
                       const QString &result,
                       const QString &message,
                       const QString &detail,
                       const QString &cause) {
                    results.append({result, message, detail, cause});
                });
    }

    QList<int> percents;
    QList<QStringList> results; // result, message, detail, cause
};

// A job with the settings its owner hands it, as the event channel's client
// hands the server's.
class HandedJob : public burnThread
{
public:
    HandedJob(const Settings &settings, const QString &board, const QString &port, int burnType)
        : burnThread(board, port, burnType, QStringLiteral("serial"), QStringLiteral("x"))
    {
        setSettings(settings);
    }
};

// A scripted port list that counts its enumerations.
class CountingPortSource : public ScriptedPortSource
{
public:
    using ScriptedPortSource::ScriptedPortSource;
    QList<PortInfo> ports() const override
    {
        ++enumerations;
        return ScriptedPortSource::ports();
    }
    mutable std::atomic<int> enumerations{0};
};

const QByteArray kV1Id = "9901000052374e45004a100f0000005b0000000097969901";
const QByteArray kV2Id = "9905360211084e450030101500000075000000009796990b";

// The DETAILS.TXT a board's interface firmware shows in the drive's root.
bool writeDetails(const QString &root, const QByteArray &uniqueId)
{
    QFile file(QDir(root).filePath("DETAILS.TXT"));
    return file.open(QIODevice::WriteOnly)
           && file.write("# DAPLink Firmware - see https://mbed.com/daplink\r\nUnique ID: "
                         + uniqueId + "\r\nHIC ID: 9796990b\r\n")
                      > 0;
}

const QStringList kCancelled{
        "fail",
        "cancelled",
        "a newer upload command replaced this upload before its compile answered",
        "cancelled"};

} // namespace

class tst_BurnThread : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void microbitProgressRelay_data();
    void microbitProgressRelay();
    void lateReplyIsNotTakenByTheNextRun();
    void killEndsTheCompileWaitAtOnce_data();
    void killEndsTheCompileWaitAtOnce();
    void killAfterTheReplyKeepsAvrdudeFromStarting();
    void portIsLookedUpOncePerUpload_data();
    void portIsLookedUpOncePerUpload();
    void microbitV2AsksForItsImage_data();
    void microbitV2AsksForItsImage();
    void microbitDetectionLeavesTheMainThreadFree();
    void detectionOutlivedByItsRun_data();
    void detectionOutlivedByItsRun();
    void compileWaitIsTheHandedSetting();
    void driveThatDoesNotAnswerIsNoPostTimeout();

private:
    std::unique_ptr<FakeCompileServer> m_compiler;
    std::unique_ptr<ArduinoRoot> m_root;
    std::unique_ptr<QTemporaryDir> m_build;
    Settings m_settings;
};

void tst_BurnThread::init()
{
    m_compiler = std::make_unique<FakeCompileServer>();
    m_root = std::make_unique<ArduinoRoot>();
    m_build = std::make_unique<QTemporaryDir>();
    m_settings = Settings();
    m_settings.compileHost = "127.0.0.1";
    m_settings.compilePort = m_compiler->port();
    m_settings.arduinoPath = m_root->path();
    m_settings.buildDir = m_build->path();
    PortInfo port;
    port.portName = "ttyBL0";
    port.systemLocation = "/dev/ttyBL0";
    PortSource::setInstance(std::make_shared<ScriptedPortSource>(QList<PortInfo>{port}));
}

void tst_BurnThread::cleanup()
{
    ScannedPorts::clear();
    PortSource::setInstance(nullptr);
    m_compiler.reset();
}

void tst_BurnThread::microbitProgressRelay_data()
{
    QTest::addColumn<int>("copied");
    QTest::addColumn<int>("relayed");
    QTest::newRow("0") << 0 << 23;
    QTest::newRow("1") << 1 << 23;
    QTest::newRow("2") << 2 << 24;
    QTest::newRow("50") << 50 << 61;
    QTest::newRow("99") << 99 << 99;
    QTest::newRow("100") << 100 << 100;
}

void tst_BurnThread::microbitProgressRelay()
{
    QFETCH(int, copied);
    QFETCH(int, relayed);
    HandedJob job(m_settings, "Microbit", "COM4", 0);
    QSignalSpy spy(&job, &burnThread::percentSend);
    job.onMicrobitPercentSend(copied);
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QString("COM4"));
    QCOMPARE(spy.at(0).at(1).toInt(), relayed);
}

// A run that ends before its compile wait leaves its reply to arrive later;
// the next run must judge its own reply.
void tst_BurnThread::lateReplyIsNotTakenByTheNextRun()
{
    LogCapture log;
    HandedJob job(m_settings, "Uno", "", 0);
    JobRecorder recorder(&job);
    const QList<QStringList> &results = recorder.results;
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 20000);
    QCOMPARE(results.at(0).at(1), QString("interface is none"));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("compile ok:attachment; filename=sketch.ino.hex"), 20000);
    QTRY_VERIFY(job.isFinished());

    m_compiler->setReply(FakeCompileServer::text("error: no"));
    job.setBurnType(1);
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 20000);
    QCOMPARE(results.at(1), (QStringList{"fail", "Unknown error", "error: no", ""}));
    QVERIFY(job.wait(20000));
}

void tst_BurnThread::killEndsTheCompileWaitAtOnce_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("burnType");
    QTest::newRow("Uno, type 0") << "Uno"
                                 << "ttyBL0" << 0;
    QTest::newRow("Uno, type 1, no port") << "Uno"
                                          << "" << 1;
    QTest::newRow("Microbit, type 0") << "Microbit"
                                      << "ttyBL0" << 0;
    QTest::newRow("Microbit, type 2, no port") << "Microbit"
                                               << "" << 2;
}

// The compile is held for good: only the kill can end the run before its
// time-out, and the time-out would say "post timeout".
void tst_BurnThread::killEndsTheCompileWaitAtOnce()
{
    QFETCH(QString, board);
    QFETCH(QString, port);
    QFETCH(int, burnType);
    m_compiler->setReply(FakeCompileServer::never());
    HandedJob job(m_settings, board, port, burnType);
    JobRecorder recorder(&job);
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.percents, QList<int>{5}, 20000);
    job.burnThread_kill_board_process();
    QVERIFY(job.wait(20000));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results.size(), 1, 20000);
    QCOMPARE(recorder.results.at(0), kCancelled);
    QCOMPARE(recorder.percents, QList<int>{5});
    QVERIFY(m_root->calls().isEmpty());
}

// Once the reply has been judged the run goes on, and the raised kill keeps
// avrdude from starting.
void tst_BurnThread::killAfterTheReplyKeepsAvrdudeFromStarting()
{
    LogCapture log;
    HandedJob job(m_settings, "Uno", "ttyBL0", 0);
    JobRecorder recorder(&job);
    QVERIFY(job.getHttpFile());
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("compile ok:attachment; filename=sketch.ino.hex"), 20000);
    job.burnThread_kill_board_process();
    job.start();

    QTRY_COMPARE_WITH_TIMEOUT(recorder.results.size(), 1, 20000);
    QCOMPARE(recorder.results.at(0).mid(0, 2), (QStringList{"fail", "error in burnHexFile"}));
    QVERIFY2(recorder.results.at(0).at(2).endsWith("\n\ncancelled before avrdude started"),
             qPrintable(recorder.results.at(0).at(2)));
    QCOMPARE(recorder.results.at(0).at(3), QString("cancelled"));
    QCOMPARE(recorder.percents, (QList<int>{5, 23}));
    QVERIFY(log.contains("burnHex cancelled"));
    QVERIFY(m_root->calls().isEmpty());
    QVERIFY(job.wait(20000));
}

void tst_BurnThread::portIsLookedUpOncePerUpload_data()
{
    QTest::addColumn<bool>("scanned"); // a scanner pass has seen ttyBL0
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<int>("enumerations"); // by the upload itself
    QTest::newRow("no scan yet: one enumeration") << false << "ttyBL0"
                                                  << "-P/dev/ttyBL0" << 1;
    QTest::newRow("scanned: the pass's list") << true << "ttyBL0"
                                              << "-P/dev/ttyBL0" << 0;
    QTest::newRow("scanned: its device by another path") << true << "/dev/../dev/ttyBL0"
                                                         << "-P/dev/ttyBL0" << 0;
}

void tst_BurnThread::portIsLookedUpOncePerUpload()
{
    QFETCH(bool, scanned);
    QFETCH(QString, port);
    QFETCH(QString, argument);
    QFETCH(int, enumerations);
    PortInfo board;
    board.portName = "ttyBL0";
    board.systemLocation = "/dev/ttyBL0";
    auto source = std::make_shared<CountingPortSource>(QList<PortInfo>{board});
    PortSource::setInstance(source);
    comScan scanner; // its passes are driven here, its thread never runs
    if (scanned) {
        scanner.pollOnce();
        // Unplugged since the pass: the upload still goes by what the pass saw.
        source->setPorts({});
    }
    const int before = source->enumerations;

    HandedJob job(m_settings, "Uno", port, 0);
    JobRecorder recorder(&job);
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results.size(), 1, 20000);
    QCOMPARE(recorder.results.at(0), (QStringList{"ok", "", "", ""}));
    QVERIFY(job.wait(20000));
    QCOMPARE(m_root->lastArguments().value(4), argument);
    QCOMPARE(source->enumerations - before, enumerations);
}

void tst_BurnThread::microbitV2AsksForItsImage_data()
{
    QTest::addColumn<QString>("board");
    QTest::addColumn<QByteArray>("uniqueId"); // empty: no DETAILS.TXT
    QTest::addColumn<QByteArray>("form");
    const QByteArray &v1 = kV1Id;
    const QByteArray &v2 = kV2Id;
    QTest::newRow("V2") << "Microbit" << v2
                        << QByteArray("boardname=microbit&board-variant=v2&userid=");
    QTest::newRow("V1") << "Microbit" << v1 << QByteArray("boardname=microbit&userid=");
    QTest::newRow("no details") << "Microbit" << QByteArray()
                                << QByteArray("boardname=microbit&userid=");
    QTest::newRow("Uno beside a V2") << "Uno" << v2 << QByteArray("boardname=arduinouno&userid=");
}

void tst_BurnThread::microbitV2AsksForItsImage()
{
    QFETCH(QString, board);
    QFETCH(QByteArray, uniqueId);
    QFETCH(QByteArray, form);
    QTemporaryDir drive;
    if (!uniqueId.isEmpty())
        QVERIFY(writeDetails(drive.path(), uniqueId));
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(
            QList<VolumeInfo>{{"MICROBIT", drive.path(), true}}));
    const auto undo = qScopeGuard([] { VolumeSource::setInstance(nullptr); });
    HandedJob job(m_settings, board, "ttyBL0", 1);
    JobRecorder recorder(&job);
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results.size(), 1, 20000);
    QVERIFY(job.wait(20000));
    QCOMPARE(recorder.results.at(0).at(0), QString("ok"));
    QCOMPARE(m_compiler->requestCount(), 1);
    const QByteArray body = m_compiler->requests().at(0).body;
    QVERIFY2(body.startsWith(form), body.constData());
    QVERIFY(body.endsWith("&inocontent=x"));
}

// Listing the volumes can hang on a network mount: the command returns and
// the main thread serves its events while the look-up is held elsewhere, and
// the request still names the V2 once the list comes.
void tst_BurnThread::microbitDetectionLeavesTheMainThreadFree()
{
    QTemporaryDir drive;
    QVERIFY(writeDetails(drive.path(), kV2Id));
    auto source = std::make_shared<GatedVolumeSource>(
            QList<VolumeInfo>{{"MICROBIT", drive.path(), true}});
    VolumeSource::setInstance(source);
    const auto undo = qScopeGuard([] { VolumeSource::setInstance(nullptr); });
    HandedJob job(m_settings, "Microbit", "ttyBL0", 1);
    JobRecorder recorder(&job);
    // A failed check leaves no running thread behind.
    const auto end = qScopeGuard([&job] {
        job.burnThread_kill_board_process();
        job.wait();
    });
    QVERIFY(job.getHttpFile());
    job.start();

    QVERIFY(source->entered.tryAcquire(1, 20000));
    QVERIFY(source->caller.load() != QThread::currentThread());
    QCOMPARE(source->returned.load(), 0); // still held, after getHttpFile returned
    bool fired = false;
    QTimer::singleShot(0, this, [&fired] { fired = true; });
    QTRY_VERIFY_WITH_TIMEOUT(fired, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.percents, QList<int>{5}, 20000);
    QCOMPARE(m_compiler->requestCount(), 0);
    QVERIFY(recorder.results.isEmpty());

    source->open();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results.size(), 1, 20000);
    QVERIFY(job.wait(20000));
    QCOMPARE(recorder.results.at(0).at(0), QString("ok"));
    QCOMPARE(m_compiler->requestCount(), 1);
    const QByteArray body = m_compiler->requests().at(0).body;
    QVERIFY2(body.startsWith("boardname=microbit&board-variant=v2&userid="), body.constData());
}

void tst_BurnThread::detectionOutlivedByItsRun_data()
{
    QTest::addColumn<bool>("reused");
    // A newer command replaces a running job: it is ended and destroyed.
    QTest::newRow("killed and destroyed") << false;
    // A job whose run has ended takes the next command.
    QTest::newRow("re-used for an Uno") << true;
}

// A detection that answers after its run is over must neither touch the job
// it was started for nor post a compile for the job's next run.
void tst_BurnThread::detectionOutlivedByItsRun()
{
    QFETCH(bool, reused);
    QTemporaryDir drive;
    QVERIFY(writeDetails(drive.path(), kV2Id));
    auto source = std::make_shared<GatedVolumeSource>(
            QList<VolumeInfo>{{"MICROBIT", drive.path(), true}});
    VolumeSource::setInstance(source);
    const auto undo = qScopeGuard([] { VolumeSource::setInstance(nullptr); });
    // Without a port a type-0 run reports at once, its compile still to come.
    auto job = std::make_unique<HandedJob>(
            m_settings, "Microbit", reused ? "" : "ttyBL0", reused ? 0 : 1);
    JobRecorder recorder(job.get());
    const auto end = qScopeGuard([&job] {
        if (job) {
            job->burnThread_kill_board_process();
            job->wait();
        }
    });
    QVERIFY(job->getHttpFile());
    job->start();
    QVERIFY(source->entered.tryAcquire(1, 20000));
    if (reused) {
        QVERIFY(job->wait(20000));
        job->setBoard("Uno");
        job->setComNum("ttyBL0");
        job->setBurnType(1);
        QVERIFY(job->getHttpFile());
        job->start();
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(recorder.percents, QList<int>{5}, 20000);
        job->burnThread_kill_board_process();
        QVERIFY(job->wait(20000));
        job.reset();
    }

    source->open();
    QTRY_COMPARE_WITH_TIMEOUT(source->returned.load(), 1, 20000);
    QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
    QCoreApplication::processEvents(); // where the stale result would arrive

    if (reused) {
        QTRY_COMPARE_WITH_TIMEOUT(recorder.results.size(), 2, 20000);
        QVERIFY(job->wait(20000));
        QCOMPARE(recorder.results.at(0).at(1), QString("interface is none"));
        QCOMPARE(recorder.results.at(1), (QStringList{"ok", "", "", ""}));
        QCOMPARE(m_compiler->requestCount(), 1);
        const QByteArray body = m_compiler->requests().at(0).body;
        QVERIFY2(body.startsWith("boardname=arduinouno&userid="), body.constData());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(recorder.results.size(), 1, 20000);
        QCOMPARE(recorder.results.at(0), kCancelled);
        QCOMPARE(m_compiler->requestCount(), 0);
    }
}

// The wait comes from the job's settings, and its time-out tells the page
// that the compile may well still be running.
void tst_BurnThread::compileWaitIsTheHandedSetting()
{
    m_compiler->setReply(FakeCompileServer::never());
    Settings settings = m_settings;
    settings.compileWaitMs = 250;
    burnThread job("Uno", "ttyBL0", 0, "serial", "x");
    job.setSettings(settings);
    JobRecorder recorder(&job);
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results.size(), 1, 20000);
    QVERIFY(job.wait(20000));
    const QStringList result = recorder.results.at(0);
    QCOMPARE(result.mid(0, 2), (QStringList{"fail", "post timeout"}));
    QVERIFY2(result.at(2).contains("had not answered after 250 ms")
                     && result.at(2).contains("still running")
                     && result.at(2).contains("next try will likely be fast"),
             qPrintable(result.at(2)));
    QCOMPARE(recorder.percents, QList<int>{5});
    QVERIFY(m_root->calls().isEmpty());
}

// The drive's details never come (a hung mount, a DETAILS.TXT that does not
// read): the wait times out with no compile asked, and says so.
void tst_BurnThread::driveThatDoesNotAnswerIsNoPostTimeout()
{
    QTemporaryDir drive;
    auto source = std::make_shared<GatedVolumeSource>(
            QList<VolumeInfo>{{"MICROBIT", drive.path(), true}});
    VolumeSource::setInstance(source);
    const auto undo = qScopeGuard([&] {
        source->open();
        QThreadPool::globalInstance()->waitForDone(20000);
        VolumeSource::setInstance(nullptr);
    });
    Settings settings = m_settings;
    settings.compileWaitMs = 250;
    burnThread job("Microbit", "ttyBL0", 0, "serial", "x");
    job.setSettings(settings);
    JobRecorder recorder(&job);
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.results.size(), 1, 20000);
    QVERIFY(job.wait(20000));
    const QStringList result = recorder.results.at(0);
    QCOMPARE(result.mid(0, 2), (QStringList{"fail", "error in burnHexFile"}));
    QCOMPARE(result.at(3), QString(Finding::MicrobitUnresponsive));
    QVERIFY2(result.at(2).contains("no compile was asked"), qPrintable(result.at(2)));
    QCOMPARE(m_compiler->requestCount(), 0);
}

QTEST_GUILESS_MAIN(tst_BurnThread)
#include "tst_burnthread.moc"
