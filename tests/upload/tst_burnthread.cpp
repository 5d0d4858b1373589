#include "../scan/scriptedportsource.h"
#include "arduinoroot.h"
#include "burnthread.h"
#include "compileserver.h"
#include "logcapture.h"
#include "settings.h"

#include <QtTest>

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
                       const QString &detail) {
                    results.append({result, message, detail});
                });
    }

    QList<int> percents;
    QList<QStringList> results; // result, message, detail
};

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
    void killDuringCompileWaitKeepsAvrdudeFromStarting();

private:
    std::unique_ptr<CompileServer> m_compiler;
    std::unique_ptr<ArduinoRoot> m_root;
    std::unique_ptr<QTemporaryDir> m_build;
};

void tst_BurnThread::init()
{
    m_compiler = std::make_unique<CompileServer>();
    m_root = std::make_unique<ArduinoRoot>();
    m_build = std::make_unique<QTemporaryDir>();
    Settings settings;
    settings.compileHost = "127.0.0.1";
    settings.compilePort = m_compiler->port();
    settings.arduinoPath = m_root->path();
    settings.buildDir = m_build->path();
    Settings::setCurrent(settings);
    PortInfo port;
    port.portName = "ttyBL0";
    port.systemLocation = "/dev/ttyBL0";
    PortSource::setInstance(std::make_shared<ScriptedPortSource>(QList<PortInfo>{port}));
}

void tst_BurnThread::cleanup()
{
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
    burnThread job("Microbit", "COM4", 0, "serial", "x");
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
    burnThread job("Uno", "", 0, "serial", "x");
    JobRecorder recorder(&job);
    const QList<QStringList> &results = recorder.results;
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 20000);
    QCOMPARE(results.at(0).at(1), QString("interface is none"));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains("compile ok:attachment; filename=sketch.ino.hex"), 20000);
    QTRY_VERIFY(job.isFinished());

    m_compiler->setReply(CompileServer::text("error: no"));
    job.setBurnType(1);
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 2, 20000);
    QCOMPARE(results.at(1), (QStringList{"fail", "Unknown error", "error: no"}));
    QVERIFY(job.wait(20000));
}

void tst_BurnThread::killDuringCompileWaitKeepsAvrdudeFromStarting()
{
    CompileServer::Reply held = CompileServer::image("h");
    held.hold = true;
    m_compiler->setReply(held);
    LogCapture log;
    burnThread job("Uno", "ttyBL0", 0, "serial", "x");
    JobRecorder recorder(&job);
    const QList<QStringList> &results = recorder.results;
    QVERIFY(job.getHttpFile());
    job.start();
    QTRY_COMPARE_WITH_TIMEOUT(m_compiler->requestCount(), 1, 20000);
    job.burnThread_kill_board_process();
    m_compiler->release();

    QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 20000);
    QCOMPARE(results.at(0), (QStringList{"fail", "error in burnHexFile", ""}));
    QCOMPARE(recorder.percents, (QList<int>{5, 23}));
    QVERIFY(log.contains("burnHex cancelled"));
    QVERIFY(m_root->calls().isEmpty());
    QVERIFY(job.wait(20000));
}

QTEST_GUILESS_MAIN(tst_BurnThread)
#include "tst_burnthread.moc"
