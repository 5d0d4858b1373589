// End-to-end tests of unosim, the simulated Arduino Uno: the real avrdude
// programs it through optiboot over its pseudo-terminal, and the sketch's
// output is read back on the same port.

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kAvrdude = QStringLiteral("/usr/bin/avrdude");
const QString kAvrdudeConf = QStringLiteral("/etc/avrdude.conf");

// One running simulator; stopped (SIGTERM) when it goes out of scope.
class UnoSim
{
public:
    // A failing QVERIFY returns from the test at once; the destructor makes sure that no simulator
    // is left running then.
    ~UnoSim() { stop(); }

    // Starts unosim and reads the pty path from its first line of output.
    bool start(const QStringList &extraArgs = {})
    {
        // The simulator's messages go straight to the test's own stderr, which leaves stdout for
        // the pty path alone.
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QStringLiteral(UNOSIM_EXE), QStringList{QStringLiteral("-v")} + extraArgs);
        if (!m_proc.waitForStarted(10000))
            return false;
        QElapsedTimer t;
        t.start();
        // Waits in slices of 200 ms, so a simulator that dies early is noticed at once instead of
        // after the full 10 seconds.
        while (!m_proc.canReadLine() && t.elapsed() < 10000) {
            if (m_proc.state() != QProcess::Running)
                return false;
            m_proc.waitForReadyRead(200);
        }
        if (!m_proc.canReadLine())
            return false;
        // readLine() takes the path out of the buffer. What a test reads from stdout later is
        // therefore only what came after it.
        m_pty = QString::fromLocal8Bit(m_proc.readLine().trimmed());
        return !m_pty.isEmpty();
    }

    // SIGTERM, then wait; returns the exit code (-1 if it did not exit normally).
    int stop()
    {
        // A process that has already ended keeps its result, so a test may call stop() itself and
        // the destructor may call it again.
        if (m_proc.state() == QProcess::NotRunning)
            return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
        m_proc.terminate();
        // A simulator that ignores SIGTERM for 10 seconds is killed and reported as -1, so a hang
        // cannot pass for a clean exit.
        if (!m_proc.waitForFinished(10000)) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
            return -1;
        }
        return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
    }

    bool running() const { return m_proc.state() == QProcess::Running; }
    qint64 pid() const { return m_proc.processId(); }
    QString pty() const { return m_pty; }
    QProcess &process() { return m_proc; }

private:
    QProcess m_proc;
    QString m_pty;
};

struct AvrdudeRun
{
    int exitCode = -1;
    qint64 ms = 0;
    QByteArray output;
};

QStringList avrdudeArgs(const QString &pty, const QString &hex)
{
    // -D turns off avrdude's chip erase and ":i" marks the file as Intel hex. -U with "w" also
    // reads the flash back after writing, which is where the "verified" message comes from.
    return {QStringLiteral("-C") + kAvrdudeConf,
            QStringLiteral("-v"),
            QStringLiteral("-patmega328p"),
            QStringLiteral("-carduino"),
            QStringLiteral("-P") + pty,
            QStringLiteral("-b115200"),
            QStringLiteral("-D"),
            QStringLiteral("-Uflash:w:") + hex + QStringLiteral(":i")};
}

// Starts avrdude without waiting for it.
void startAvrdude(QProcess &p, const QString &pty, const QString &hex)
{
    // Puts stdout and stderr in one stream, so a single readAll() gets the messages from both.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(kAvrdude, avrdudeArgs(pty, hex));
}

// The caller starts the timer before it starts avrdude, so the time includes avrdude's own
// startup. An upload that takes more than two minutes is killed and ends with exit code -1.
AvrdudeRun finishAvrdude(QProcess &p, const QElapsedTimer &timer, const QString &what)
{
    AvrdudeRun r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.ms = timer.elapsed();
    r.output = p.readAll();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    qInfo("avrdude upload of %s: exit code %d, wall time %lld ms",
          qPrintable(what),
          r.exitCode,
          static_cast<long long>(r.ms));
    // The full output is shown only for a failed upload, where the exit code alone would not tell
    // why.
    if (r.exitCode != 0)
        qWarning("avrdude output:\n%s", r.output.constData());
    return r;
}

AvrdudeRun upload(const QString &pty, const QString &hex)
{
    QProcess p;
    QElapsedTimer t;
    t.start();
    startAvrdude(p, pty, hex);
    return finishAvrdude(p, t, QFileInfo(hex).fileName());
}

// A client of the simulated board's port, as the application would be.
class PortReader
{
public:
    // Each call connects one more handler, so a reader is meant for a single open; the tests make
    // a new one each time, which also starts with empty data. Bytes arrive only while the event
    // loop runs, for example inside QTest::qWait().
    bool open(const QString &path)
    {
        m_port.setPortName(path);
        m_port.setBaudRate(QSerialPort::Baud115200);
        m_port.setDataBits(QSerialPort::Data8);
        m_port.setParity(QSerialPort::NoParity);
        m_port.setStopBits(QSerialPort::OneStop);
        m_port.setFlowControl(QSerialPort::NoFlowControl);
        QObject::connect(&m_port, &QSerialPort::readyRead, [this] {
            // Empty data means that these are the first bytes since the open, so their delay is
            // noted once and not overwritten later.
            if (m_data.isEmpty())
                m_firstByteMs = m_opened.elapsed();
            m_data += m_port.readAll();
        });
        // Started before the port is opened, because opening is what resets the board. The delay
        // then covers the whole restart.
        m_opened.start();
        if (!m_port.open(QIODevice::ReadWrite)) {
            qWarning("cannot open %s: %s", qPrintable(path), qPrintable(m_port.errorString()));
            return false;
        }
        return true;
    }
    void close() { m_port.close(); }
    const QByteArray &data() const { return m_data; }
    qint64 firstByteMs() const { return m_firstByteMs; }

private:
    QSerialPort m_port;
    QByteArray m_data;
    QElapsedTimer m_opened;
    qint64 m_firstByteMs = -1;
};

// Numbers n of the complete lines "<text> n\r\n" (or "<text> n ok\r\n" when
// `suffix` is " ok"); -1 for any complete line that does not match.
QList<int> numbers(const QByteArray &data, const QString &text, const QString &suffix = {})
{
    QList<int> out;
    // The pattern is anchored at both ends, so a line with stray bytes before or after the text
    // does not match. Text and suffix are escaped and taken literally.
    const QRegularExpression re(
            QStringLiteral("^%1 (\\d+)%2$")
                    .arg(QRegularExpression::escape(text), QRegularExpression::escape(suffix)));
    // "count 0\r\ncount 1\r\ncou" splits into "count 0\r", "count 1\r" and "cou". The last piece
    // is skipped and the result is 0, 1. When the data ends in a newline, the last piece is empty
    // and skipped just the same.
    const QList<QByteArray> lines = data.split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) { // the last piece is incomplete
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const auto m = re.match(QString::fromLatin1(line));
        out << (m.hasMatch() ? m.captured(1).toInt() : -1);
    }
    return out;
}

// 0, 1, 2 passes; 1, 2 fails for its start and 0, -1, 2 for the line that did not match. An empty
// list passes, so callers first wait for a number of lines.
bool consecutiveFromZero(const QList<int> &ns)
{
    for (int i = 0; i < ns.size(); ++i)
        if (ns.at(i) != i)
            return false;
    return true;
}

// Counts complete lines whether they match or not, since numbers() gives -1 for the others. It
// therefore shows only that enough output came; what the lines say has to be checked separately.
bool waitForLines(const PortReader &r,
                  const QString &text,
                  int count,
                  int timeoutMs,
                  const QString &suffix = {})
{
    QElapsedTimer t;
    t.start();
    // qWait() runs the event loop, without which the reader would never receive anything.
    while (numbers(r.data(), text, suffix).size() < count && t.elapsed() < timeoutMs)
        QTest::qWait(20);
    // Counted once more, as the last lines may have come during the final wait before the timeout.
    return numbers(r.data(), text, suffix).size() >= count;
}

} // namespace

class TestUnoSim : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void printsPtyPathAndExitsOnSignals();
    void uploadRunAndReplace();
    void erasedBoardAcceptsUpload();
    void resetsOnEveryOpen();
    void survivesManyOpenCloseCycles();
    void bigUpload();
    void twoBoardsSideBySide();
    void rejectsBootloaderOutsideFlash();
};

void TestUnoSim::initTestCase()
{
    // Checks the files built for the tests up front, so a missing one is reported by name and not
    // as a puzzling upload error later.
    for (const char *f : {UNOSIM_EXE,
                          UNOSIM_OPTIBOOT_HEX,
                          UNOSIM_SKETCH_COUNT_HEX,
                          UNOSIM_SKETCH_SECOND_HEX,
                          UNOSIM_SKETCH_BIG_HEX})
        QVERIFY2(QFileInfo::exists(QString::fromLocal8Bit(f)), f);
    QVERIFY2(QFileInfo(kAvrdude).isExecutable(), "/usr/bin/avrdude missing");
    QVERIFY2(QFileInfo::exists(kAvrdudeConf), "/etc/avrdude.conf missing");
}

void TestUnoSim::printsPtyPathAndExitsOnSignals()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("ttyUNO"));
    // Both rounds use the same link name, so the second also needs the first simulator to have
    // removed its link.
    for (int sig : {SIGTERM, SIGINT}) {
        UnoSim sim;
        QVERIFY(sim.start({QStringLiteral("--link"), link}));
        QCOMPARE(QFileInfo(link).symLinkTarget(), sim.pty());
        QVERIFY2(sim.pty().startsWith(QLatin1String("/dev/pts/")), qPrintable(sim.pty()));
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(sim.pty()).constData(), &st) == 0);
        QVERIFY(S_ISCHR(st.st_mode));
        // Gives the simulator time to fail after printing its path, so the signal is known to
        // reach one that keeps running.
        QTest::qWait(300);
        QVERIFY(sim.running());
        ::kill(static_cast<pid_t>(sim.pid()), sig);
        // Waits on the process directly instead of calling stop(), which would send a SIGTERM of
        // its own and hide a SIGINT that had no effect.
        QVERIFY(sim.process().waitForFinished(5000));
        QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.process().exitCode(), 0);
        // nothing but the path on stdout
        QCOMPARE(sim.process().readAllStandardOutput(), QByteArray());
        QVERIFY(!QFileInfo(link).isSymLink()); // removed on exit
    }
}

void TestUnoSim::uploadRunAndReplace()
{
    UnoSim sim;
    QVERIFY(sim.start());

    // fresh simulator, erased flash
    AvrdudeRun first = upload(sim.pty(), QStringLiteral(UNOSIM_SKETCH_COUNT_HEX));
    QCOMPARE(first.exitCode, 0);
    // An exit code of 0 could also come from a run that skipped the check; this text shows that
    // the flash was read back and compared.
    QVERIFY(first.output.contains("bytes of flash verified"));

    {
        // The inner scope closes the port before the next upload, as avrdude has to open the same
        // pseudo-terminal.
        PortReader port;
        QVERIFY(port.open(sim.pty()));
        QVERIFY2(waitForLines(port, QStringLiteral("count"), 5, 15000), port.data().constData());
        const QList<int> ns = numbers(port.data(), QStringLiteral("count"));
        QVERIFY2(consecutiveFromZero(ns), port.data().constData());
    }

    AvrdudeRun second = upload(sim.pty(), QStringLiteral(UNOSIM_SKETCH_SECOND_HEX));
    QCOMPARE(second.exitCode, 0);

    PortReader port;
    QVERIFY(port.open(sim.pty()));
    QVERIFY2(waitForLines(port, QStringLiteral("second"), 5, 15000), port.data().constData());
    QVERIFY2(consecutiveFromZero(numbers(port.data(), QStringLiteral("second"))),
             port.data().constData());
    // The port was opened after the second upload, so any "count" in its data would mean that the
    // old sketch still ran.
    QVERIFY2(!port.data().contains("count"), port.data().constData());
    port.close();
    QCOMPARE(sim.stop(), 0);
}

void TestUnoSim::erasedBoardAcceptsUpload()
{
    UnoSim sim;
    QVERIFY(sim.start());
    {
        // Let optiboot time out and spin through the erased flash for a while.
        // (As on a real chip, each pass through optiboot's "rcall appStart"
        // leaks two bytes of stack, which after about a second creep into the
        // I/O registers: an erased board may emit a stray byte now and then.)
        PortReader port;
        QVERIFY(port.open(sim.pty()));
        // Three seconds is well past the bootloader's wait of about one second, so most of it is
        // spent in erased flash.
        QTest::qWait(3000);
        qInfo("erased board sent %d byte(s): %s",
              int(port.data().size()),
              port.data().toHex(' ').constData());
        // Stray bytes are allowed, but not the sketch's text, as nothing has been programmed yet.
        QVERIFY(!port.data().contains("count"));
    }
    QVERIFY(sim.running());
    // The board must still enter its bootloader on a new open after running through empty flash
    // for that long.
    AvrdudeRun r = upload(sim.pty(), QStringLiteral(UNOSIM_SKETCH_COUNT_HEX));
    QCOMPARE(r.exitCode, 0);
    PortReader port;
    QVERIFY(port.open(sim.pty()));
    QVERIFY2(waitForLines(port, QStringLiteral("count"), 2, 15000), port.data().constData());
}

void TestUnoSim::resetsOnEveryOpen()
{
    UnoSim sim;
    // Puts the sketch into flash at the start, so these tests do not depend on an upload.
    QVERIFY(sim.start({QStringLiteral("--flash"), QStringLiteral(UNOSIM_SKETCH_COUNT_HEX)}));
    // Each round has its own reader, whose destructor closes the port, so every round is a new
    // open.
    for (int round = 0; round < 3; ++round) {
        PortReader port;
        QVERIFY(port.open(sim.pty()));
        QVERIFY2(waitForLines(port, QStringLiteral("count"), 4, 15000), port.data().constData());
        // the board restarted: the sketch counts from 0 again, and optiboot
        // (entered on the external reset) waited about a second before it
        QVERIFY2(port.data().startsWith("count 0\r\ncount 1\r\n"), port.data().constData());
        QVERIFY2(consecutiveFromZero(numbers(port.data(), QStringLiteral("count"))),
                 port.data().constData());
        qInfo("round %d: first byte %lld ms after open",
              round,
              static_cast<long long>(port.firstByteMs()));
        // The limit lies below the bootloader's wait of about a second to leave room for timing. A
        // sketch started straight away would send its first byte far sooner. The -1 of a reader
        // that got nothing fails as well.
        QVERIFY(port.firstByteMs() > 700);
    }
}

void TestUnoSim::survivesManyOpenCloseCycles()
{
    UnoSim sim;
    QVERIFY(sim.start({QStringLiteral("--flash"), QStringLiteral(UNOSIM_SKETCH_COUNT_HEX)}));
    const QByteArray path = QFile::encodeName(sim.pty());
    // Uses plain open() and close() so the cycles follow each other faster than a serial port
    // class would allow, most of them without any pause.
    for (int i = 0; i < 200; ++i) {
        const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY2(fd >= 0, "open failed");
        // True for 0, 10, 20 and so on up to 190, so 20 of the 200 cycles send a byte. The short
        // wait gives the simulator a chance to take it before the close; the other cycles close at
        // once.
        if (i % 10 == 0) {
            const char probe[] = "x";
            QVERIFY(::write(fd, probe, 1) == 1); // a stray byte to the bootloader
            QTest::qWait(5);
        }
        ::close(fd);
    }
    QVERIFY(sim.running());
    // a quick close and re-open still counts as a new open
    {
        PortReader port;
        QVERIFY(port.open(sim.pty()));
        // 15 lines at about 100 ms each let the sketch count well past 0. If the quick re-open
        // below did not reset the board, the output would go on from there.
        QVERIFY2(waitForLines(port, QStringLiteral("count"), 15, 15000), port.data().constData());
        port.close();
        // A second reader, because the first one still holds the old lines and the check for
        // "count 0" needs data from this open only.
        PortReader again;
        QVERIFY(again.open(sim.pty()));
        QVERIFY2(waitForLines(again, QStringLiteral("count"), 2, 15000), again.data().constData());
        QVERIFY2(again.data().startsWith("count 0\r\n"), again.data().constData());
    }
    // After all the resets and stray bytes, the bootloader must still talk to avrdude.
    AvrdudeRun r = upload(sim.pty(), QStringLiteral(UNOSIM_SKETCH_SECOND_HEX));
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(sim.stop(), 0);
}

void TestUnoSim::bigUpload()
{
    UnoSim sim;
    QVERIFY(sim.start());
    const qint64 size = QFileInfo(QStringLiteral(UNOSIM_SKETCH_BIG_HEX)).size();
    AvrdudeRun r = upload(sim.pty(), QStringLiteral(UNOSIM_SKETCH_BIG_HEX));
    QCOMPARE(r.exitCode, 0);
    // Intel hex writes each byte as two digits, so the 20000-byte table alone takes 40000
    // characters. A smaller file would mean that the table is not in the image and the test proves
    // nothing about size.
    QVERIFY(size > 40000); // about 20 KB of flash
    PortReader port;
    QVERIFY(port.open(sim.pty()));
    // the sketch checks its 20000-byte table in flash and reports "ok"
    QVERIFY2(waitForLines(port, QStringLiteral("big"), 3, 15000, QStringLiteral(" ok")),
             port.data().constData());
    // A sketch that finds its table damaged prints " BAD", which does not match the suffix and
    // becomes -1, so one bad line fails the test.
    QVERIFY2(
            consecutiveFromZero(numbers(port.data(), QStringLiteral("big"), QStringLiteral(" ok"))),
            port.data().constData());
}

void TestUnoSim::twoBoardsSideBySide()
{
    UnoSim a, b;
    QVERIFY(a.start());
    QVERIFY(b.start());
    // Two simulators with the same path would make every later check look at one board only.
    QVERIFY(a.pty() != b.pty());

    // both programmed at the same time
    QProcess pa, pb;
    QElapsedTimer t;
    t.start();
    // Both uploads are started before either is waited for, so they overlap.
    startAvrdude(pa, a.pty(), QStringLiteral(UNOSIM_SKETCH_COUNT_HEX));
    startAvrdude(pb, b.pty(), QStringLiteral(UNOSIM_SKETCH_SECOND_HEX));
    QCOMPARE(finishAvrdude(pa, t, QStringLiteral("sketch_count.hex (concurrently)")).exitCode, 0);
    // The timer is shared and this wait begins only after the first upload is done, so the time
    // logged here is never shorter than the first one's.
    QCOMPARE(finishAvrdude(pb, t, QStringLiteral("sketch_second.hex (concurrently)")).exitCode, 0);

    PortReader ra, rb;
    QVERIFY(ra.open(a.pty()));
    QVERIFY(rb.open(b.pty()));
    QVERIFY2(waitForLines(ra, QStringLiteral("count"), 3, 15000), ra.data().constData());
    QVERIFY2(waitForLines(rb, QStringLiteral("second"), 3, 15000), rb.data().constData());
    // Each sketch has its own text, so bytes that crossed from one board to the other would show
    // up here.
    QVERIFY(!ra.data().contains("second"));
    QVERIFY(!rb.data().contains("count"));
}

void TestUnoSim::rejectsBootloaderOutsideFlash()
{
    // Debian's shipped optiboot_atmega328.hex reaches past the end of flash.
    const QString debianHex = QStringLiteral(UNOSIM_DEBIAN_OPTIBOOT_HEX);
    // The missing file is tried on every machine; the packaged bootloader joins in only where it
    // is installed.
    QStringList cases{QStringLiteral("/nonexistent/optiboot.hex")};
    if (QFileInfo::exists(debianHex))
        cases << debianHex;
    for (const QString &hex : cases) {
        QProcess p;
        // Started directly and not through UnoSim, whose start() would wait for a path that must
        // not come.
        p.start(QStringLiteral(UNOSIM_EXE), {QStringLiteral("--bootloader"), hex});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        // Any code but 0 will do. The check for a normal exit above it keeps a crash from passing
        // as a refusal.
        QVERIFY2(p.exitCode() != 0, qPrintable(hex));
        // No path may be printed on failure, or a caller that reads the first line would take it
        // for a working board.
        QCOMPARE(p.readAllStandardOutput(), QByteArray());
        qInfo("%s: %s", qPrintable(hex), p.readAllStandardError().trimmed().constData());
    }
}

QTEST_GUILESS_MAIN(TestUnoSim)
#include "tst_unosim.moc"
