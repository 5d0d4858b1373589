/*
 * Checks the JSON replies behind the doctor view: the list of ports and drives, the dry check that
 * tries them, and the flow figures of open ports. For each test init() starts a page server with a
 * PortDoctor, and the test installs scripted port or volume sources that the server consults while
 * it answers. Requests go through get() and post(), and an inotify watch shows whether a check
 * really opened a device. The sources are process-wide instances, so cleanup() stops the server
 * before it resets them.
 */
#include "checkpageserver.h"
#include "drivetraps.h"
#include "flowcounters.h"
#include "gatedvolumesource.h"
#include "heldports.h"
#include "portdoctor.h"
#include "ptydevice.h"
#include "scriptedportsource.h"
#include "scriptedvolumesource.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <httplib.h>

#include <memory>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Counts the opens of one file, as a board that resets on every open would
// notice them.
class OpenWatch
{
public:
    // Only opens after this point are counted, so the watch has to be set before the request under
    // test. The descriptor does not block, which lets opens() empty the queue and return.
    explicit OpenWatch(const QString &path)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN);
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Empties the event queue and adds to a running total, so a later call returns all opens since
    // construction and not just the new ones. The loop ends when read() has nothing more to give.
    int opens()
    {
        inotify_event events[16];
        for (;;) {
            const ssize_t n = ::read(m_fd, events, sizeof events);
            if (n <= 0)
                return m_opens;
            // Events vary in length: a header and then len bytes of name. For a watch on a file
            // itself len is 0, so the step is the 16 bytes of the header.
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(
                        reinterpret_cast<const char *>(events) + at);
                m_opens += (event->mask & IN_OPEN) ? 1 : 0;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
    int m_opens = 0;
};

// The port's name is what follows the last slash: "/dev/pts/5" gives "5". Without a slash
// lastIndexOf() is -1 and the whole path is kept. Vendor and product 0 describe a port without USB
// identifiers.
PortInfo portAt(const QString &path, quint16 vendor = 0, quint16 product = 0)
{
    PortInfo port;
    port.portName = path.mid(path.lastIndexOf('/') + 1);
    port.systemLocation = path;
    port.vendorIdentifier = vendor;
    port.productIdentifier = product;
    return port;
}

} // namespace

// The doctor view's requests over real HTTP, with pseudo-terminals as ports
// and folders as micro:bit drives.
class tst_PortDoctor : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init() before and cleanup() after each test, and for a table before and after
    // each row, so no row sees the server or sources of another.
    void init();
    void cleanup();
    void portsAsTheAgentSeesThem();
    void dryCheckOfPorts_data();
    void dryCheckOfPorts();
    void dryCheckOfDrives_data();
    void dryCheckOfDrives();
    void dryCheckBehindAHungOneAnswers();
    void dryCheckOnlyForThePageItself_data();
    void dryCheckOnlyForThePageItself();
    void flowOfOpenPorts();

private:
    QJsonObject get(const char *path);
    // The reply's status; `body` gets its JSON.
    int post(const char *path, const char *origin, QJsonObject *body = nullptr);
    void installPorts(const QList<PortInfo> &ports);

    // The processes the diagnosis sees: none but those a test makes up, so
    // that the pseudo-terminals this test holds count as nobody's.
    std::unique_ptr<QTemporaryDir> m_proc;
    // The page server is given a plain pointer to the doctor, so the doctor is declared before it
    // and outlives it.
    std::unique_ptr<PortDoctor> m_doctor;
    std::unique_ptr<CheckPageServer> m_page;
    quint16 m_port = 0;
};

void tst_PortDoctor::init()
{
    m_proc = std::make_unique<QTemporaryDir>();
    PortDiagnosis::Environment environment;
    environment.procRoot = m_proc->path();
    m_doctor = std::make_unique<PortDoctor>(environment);
    m_page = std::make_unique<CheckPageServer>("{}");
    m_page->setDoctor(m_doctor.get());
    QString error;
    // Port 0 lets the system choose a free one, so runs side by side do not collide. The number is
    // read back afterwards.
    QVERIFY2(m_page->start(0, &error), qPrintable(error));
    m_port = m_page->port();
    // An empty list keeps the real drives of this machine out of the findings. Tests that need
    // drives replace it.
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(QList<VolumeInfo>{}));
}

// The order matters: first the server, which uses the doctor, then the doctor, and only then the
// sources that a request might still be reading.
void tst_PortDoctor::cleanup()
{
    m_page.reset();
    m_doctor.reset();
    PortSource::setInstance(nullptr);
    VolumeSource::setInstance(nullptr);
}

void tst_PortDoctor::installPorts(const QList<PortInfo> &ports)
{
    PortSource::setInstance(std::make_shared<ScriptedPortSource>(ports));
}

// Gives an empty object when no reply came or the status is not 200.
QJsonObject tst_PortDoctor::get(const char *path)
{
    httplib::Client http("127.0.0.1", m_port);
    const auto result = http.Get(path);
    if (!result || result->status != 200)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
}

// Returns -1 when no reply came, which no HTTP status can equal. With a null origin no Origin
// header is sent at all. The body is filled in whatever the status, and is an empty object when
// the reply is not JSON.
int tst_PortDoctor::post(const char *path, const char *origin, QJsonObject *body)
{
    httplib::Client http("127.0.0.1", m_port);
    httplib::Headers headers;
    if (origin)
        headers.emplace("Origin", origin);
    const auto result = http.Post(path, headers, "", "application/json");
    if (!result)
        return -1;
    if (body)
        *body = QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
    return result->status;
}

void tst_PortDoctor::portsAsTheAgentSeesThem()
{
    PtyDevice uno, plain;
    installPorts({portAt(uno.portName(), 0x2341, 0x0043), portAt(plain.portName())});
    // Marks the device as held by a page for as long as this object lives. Only the first port
    // gets one, so the two ports must differ in heldByPage.
    const HeldPorts::Hold monitor(HeldPorts::deviceOf(uno.portName()));

    const QJsonArray ports = get("/api/doctor").value("ports").toArray();
    QCOMPARE(ports.size(), 2);
    const QJsonObject first = ports.at(0).toObject();
    QCOMPARE(first.value("device").toString(), HeldPorts::deviceOf(uno.portName()));
    QCOMPARE(first.value("board").toString(), QString("Uno"));
    // Identifiers are sent as four hexadecimal digits with leading zeros: 0x0043 becomes "0043",
    // not "43".
    QCOMPARE(first.value("vendorId").toString(), QString("2341"));
    QCOMPARE(first.value("productId").toString(), QString("0043"));
    QCOMPARE(first.value("heldByPage").toBool(), true);
    QCOMPARE(first.value("readable").toBool(), true);
    QCOMPARE(first.value("writable").toBool(), true);
    const QJsonObject second = ports.at(1).toObject();
    QCOMPARE(second.value("board").toString(), QString());
    QVERIFY(!second.contains("vendorId")); // a port that reports no USB identifiers
    QCOMPARE(second.value("heldByPage").toBool(), false);
}

void tst_PortDoctor::dryCheckOfPorts_data()
{
    QTest::addColumn<QString>("port"); // "free", "held", "other" or "missing"
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("finding");
    QTest::addColumn<QString>("fix");
    // How often the check may open the device. A board that resets on open must be left alone when
    // somebody uses it.
    QTest::addColumn<int>("opens");

    // clang-format off
    QTest::newRow("a port nobody holds is opened and closed")
            << "free" << "ok" << "" << "opens and closes" << "" << 1;
    // Has no cause, unlike the port of another program below: a page's own monitor is known from
    // HeldPorts and brings its own advice.
    QTest::newRow("a page's monitor's port is left alone")
            << "held" << "held" << "" << "held by a page's serial monitor" << "close the monitor"
            << 0;
    QTest::newRow("another program's port is left alone")
            << "other" << "held" << "port-held" << "DEVICE is held by another program, screen"
            << "" << 0;
    QTest::newRow("a port without its device")
            << "missing" << "fail" << "port-vanished" << "DEVICE went away" << "" << 0;
    // clang-format on
}

void tst_PortDoctor::dryCheckOfPorts()
{
    QFETCH(QString, port);
    QFETCH(QString, state);
    QFETCH(QString, cause);
    QFETCH(QString, finding);
    QFETCH(QString, fix);
    QFETCH(int, opens);

    PtyDevice device;
    // The missing row lists a path without a node. The pseudo-terminal is still made, so the watch
    // below has a file to look at in every row.
    const QString path
            = port == "missing" ? QStringLiteral("/dev/boardlink-no-such-port") : device.portName();
    installPorts({portAt(path)});
    // Holds nothing until the "held" row assigns to it. It lives to the end of the function, so
    // the port stays held throughout the check.
    HeldPorts::Hold monitor;
    if (port == "held")
        monitor = HeldPorts::Hold(HeldPorts::deviceOf(path));
    // Makes up process 4242 with descriptor 3 open on the device, in the folder init() gave the
    // doctor as its process root. The name file is closed at the end of this block, so its text is
    // on disk before the request.
    if (port == "other") { // as /proc shows a terminal program that has it open
        QVERIFY(QDir(m_proc->path()).mkpath("4242/fd"));
        QVERIFY(QFile::link(path, m_proc->filePath("4242/fd/3")));
        QFile comm(m_proc->filePath("4242/comm"));
        QVERIFY(comm.open(QIODevice::WriteOnly));
        comm.write("screen\n");
    }
    finding.replace("DEVICE", path);
    // Set after the PtyDevice has opened its own slave, which is therefore not counted. Both
    // requests below fall under the watch: the free port must end at 1, so the refused request may
    // not open it either.
    OpenWatch watch(device.portName());

    QJsonObject body;
    QCOMPARE(post("/api/doctor/check", nullptr, &body), 403); // no Origin: not the page
    // The page's own origin includes the port number, which differs from run to run.
    const QByteArray own = "http://127.0.0.1:" + QByteArray::number(m_port);
    QCOMPARE(post("/api/doctor/check", own.constData(), &body), 200);
    const QJsonArray findings = body.value("findings").toArray();
    QCOMPARE(findings.size(), 1);
    const QJsonObject item = findings.first().toObject();
    QCOMPARE(item.value("subject").toString(), portAt(path).portName);
    QCOMPARE(item.value("state").toString(), state);
    QCOMPARE(item.value("cause").toString(), cause);
    QVERIFY2(item.value("finding").toString().startsWith(finding),
             qPrintable(item.value("finding").toString()));
    const QString given = item.value("fix").toString();
    // An empty expectation demands that no fix is given. startsWith() alone would not do, since
    // any text starts with "".
    QVERIFY2(fix.isEmpty() ? given.isEmpty() : given.startsWith(fix), qPrintable(given));
    QCOMPARE(watch.opens(), opens);
}

void tst_PortDoctor::dryCheckOfDrives_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QByteArray>("details");   // DETAILS.TXT, none when null
    QTest::addColumn<QByteArray>("fail");      // FAIL.TXT, none when null
    // Each entry is one line of three parts, with "-" where there is no cause: "ok - DETAILS.TXT
    // read" is state ok, no cause, and the start of the finding.
    QTest::addColumn<QStringList>("expected"); // state, cause and start of each finding

    const QByteArray details = "# DAPLink Firmware - see https://daplink.io\n"
                               "Unique ID: 9904360258994e45001e00160000001a0000000097969901\n"
                               "HIC ID: 9796990b\n"
                               "Interface Version: 0255\n";
    // clang-format off
    QTest::newRow("a micro:bit") << "MICROBIT" << false << details << QByteArray()
            << QStringList{"ok - DETAILS.TXT read"};
    QTest::newRow("an image that did not take")
            << "MICROBIT" << false << details
            << QByteArray("The hex file cannot be decoded.\r\nerror: The hex file cannot be decoded.\r\n")
            << QStringList{"ok - DETAILS.TXT read",
                           "fail microbit-image-rejected the last copy did not take: The hex file "
                           "cannot be decoded."};
    // Order counts, since the findings are compared by position: the maintenance line comes before
    // the one on DETAILS.TXT, while a rejected image comes after it.
    QTest::newRow("maintenance mode")
            << "MAINTENANCE" << false << details << QByteArray()
            << QStringList{"fail microbit-maintenance the micro:bit is in its maintenance mode",
                           "ok - DETAILS.TXT read"};
    QTest::newRow("a drive mounted read-only")
            << "MICROBIT" << true << details << QByteArray()
            << QStringList{"fail microbit-read-only the MICROBIT drive at DRIVE is mounted "
                           "read-only", "ok - DETAILS.TXT read"};
    QTest::newRow("no DETAILS.TXT") << "MICROBIT" << false << QByteArray() << QByteArray()
            << QStringList{"fail - no readable DETAILS.TXT"};
    // A hostile drive: neither holds the check nor has it read files off the drive.
    QTest::newRow("both files FIFOs") << "MICROBIT" << false << QByteArray("FIFO")
            << QByteArray("FIFO") << QStringList{"fail - no readable DETAILS.TXT"};
    // "FIFO" and "LINK" are not written as text; the write helper below turns them into a FIFO or
    // a link to a file outside the drive. Opening a FIFO in the plain way waits for a writer. One
    // expected line means that FAIL.TXT must add no finding of its own.
    QTest::newRow("both files links off the drive") << "MICROBIT" << false << QByteArray("LINK")
            << QByteArray("LINK") << QStringList{"fail - no readable DETAILS.TXT"};
    // clang-format on
}

void tst_PortDoctor::dryCheckOfDrives()
{
    QFETCH(QString, label);
    QFETCH(bool, readOnly);
    QFETCH(QByteArray, details);
    QFETCH(QByteArray, fail);
    QFETCH(QStringList, expected);

    QTemporaryDir drive;
    QTemporaryDir outside;
    DriveTraps traps;
    const auto write = [&](const char *name, const QByteArray &text) {
        if (text == "FIFO") {
            QVERIFY(traps.fifo(drive.filePath(name)));
            return;
        }
        // For a link the content goes to the other folder and only the link lies on the drive.
        // That content has an ID line and an error line, so following either link would change the
        // findings and fail the row.
        QFile file(text == "LINK" ? outside.filePath(name) : drive.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text == "LINK" ? "Unique ID: 9904\nerror: a file off the drive\n" : text);
        if (text == "LINK")
            QVERIFY(DriveTraps::link(file.fileName(), drive.filePath(name)));
    };
    // Null means no such file. An empty but not null text would create an empty file.
    if (!details.isNull())
        write("DETAILS.TXT", details);
    if (!fail.isNull())
        write("FAIL.TXT", fail);
    installPorts({});
    // The second volume is the drive under test. "OTHER" stands before it to show that a volume
    // with a foreign label is left out of the list and of the check.
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(
            QList<VolumeInfo>{{"OTHER", "/", true, false}, {label, drive.path(), true, readOnly}}));

    QCOMPARE(get("/api/doctor").value("drives").toArray(),
             (QJsonArray{QJsonObject{{"label", label}, {"root", drive.path()}}}));
    QJsonObject body;
    const QByteArray own = "http://127.0.0.1:" + QByteArray::number(m_port);
    QCOMPARE(post("/api/doctor/check", own.constData(), &body), 200);
    QStringList seen;
    // Turns each finding into a line of the form used in the table. All of them must belong to the
    // drive, as no ports are installed.
    for (const QJsonValue &value : body.value("findings").toArray()) {
        const QJsonObject item = value.toObject();
        QCOMPARE(item.value("subject").toString(), drive.path());
        const QString cause = item.value("cause").toString();
        seen.append(item.value("state").toString() + ' ' + (cause.isEmpty() ? "-" : cause) + ' '
                    + item.value("finding").toString());
        // A failure says what to do: in its fix, or, told as an upload tells
        // it, in its own words.
        if (item.value("state") == "fail")
            QVERIFY2(!item.value("fix").toString().isEmpty() || !cause.isEmpty(),
                     qPrintable(seen.last()));
        // Only a finding that read DETAILS.TXT carries these values, so the rows without a
        // readable file pass over this block.
        if (item.contains("details")) {
            const QJsonObject read = item.value("details").toObject();
            QCOMPARE(read.value("Interface Version").toString(), QString("0255"));
            QCOMPARE(read.value("HIC ID").toString(), QString("9796990b"));
            QCOMPARE(read.value("micro:bit").toString(), QString("V2")); // board ID 9904
            // The heading line has a colon too, in its web address. Cut at the first colon it
            // would give exactly this key, so lines starting with # must be skipped.
            QVERIFY(!read.contains("# DAPLink Firmware - see https"));
        }
    }
    // Comparing the sizes first catches extra and lost findings and keeps the index below within
    // both lists.
    QCOMPARE(seen.size(), expected.size());
    for (int i = 0; i < seen.size(); ++i) {
        const QString want = QString(expected.at(i)).replace("DRIVE", drive.path());
        QVERIFY2(seen.at(i).startsWith(want), qPrintable(seen.at(i)));
    }
}

// A check held by a drive that does not answer (the volume list of a hung
// mount) leaves the page served: the next check answers that it is stuck.
void tst_PortDoctor::dryCheckBehindAHungOneAnswers()
{
    installPorts({});
    auto source = std::make_shared<GatedVolumeSource>(QList<VolumeInfo>{});
    VolumeSource::setInstance(source);
    // Opens the gate on every way out. If a check below failed with the gate shut, the first
    // request would stay stuck while cleanup() stops the server.
    const auto open = qScopeGuard([&] { source->open(); });
    const QByteArray own = "http://127.0.0.1:" + QByteArray::number(m_port);
    // Runs on another thread because post() returns only once the reply is there, and this one
    // must wait for the gate.
    QFuture<int> held
            = QtConcurrent::run([&] { return post("/api/doctor/check", own.constData()); });
    // Waits until the first check is inside the volume source. Otherwise the second request could
    // get there first and be the one that hangs.
    QVERIFY(source->entered.tryAcquire(1, 20000));
    QJsonObject body;
    // The request itself succeeds with 200; that the earlier check is stuck is told as a finding
    // in the body.
    QCOMPARE(post("/api/doctor/check", own.constData(), &body), 200);
    const QJsonArray findings = body.value("findings").toArray();
    QCOMPARE(findings.size(), 1);
    QCOMPARE(findings.at(0).toObject().value("state").toString(), QString("fail"));
    QVERIFY(findings.at(0).toObject().value("finding").toString().contains("has not finished"));
    // With the gate open the first check must still finish in the normal way, so answering the
    // second has not cost the first its reply.
    source->open();
    held.waitForFinished();
    QCOMPARE(held.result(), 200);
}

void tst_PortDoctor::dryCheckOnlyForThePageItself_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::newRow("another site") << QByteArray("https://attacker.example");
    // The same host on another port counts as a different origin and has to be refused as well.
    QTest::newRow("another port here") << QByteArray("http://127.0.0.1:1");
}

void tst_PortDoctor::dryCheckOnlyForThePageItself()
{
    QFETCH(QByteArray, origin);
    PtyDevice device;
    installPorts({portAt(device.portName())});
    // Set before the request, so an open made ahead of the refusal would be seen too.
    OpenWatch watch(device.portName());
    QCOMPARE(post("/api/doctor/check", origin.constData()), 403);
    QCOMPARE(watch.opens(), 0); // a board that resets on open is never reset so
}

void tst_PortDoctor::flowOfOpenPorts()
{
    QCOMPARE(get("/api/flow").value("ports").toArray(), QJsonArray());
    auto counters = FlowCounters::open("/dev/ttyACM7");
    // The counters appear under this name in the flow reply while the returned pointer lives. No
    // device is needed: the name serves as a label here.
    counters->countToPage(100);
    // Two messages of 100 and 28 bytes: the reply must show 128 bytes and 2 messages.
    counters->countToPage(28);
    counters->countFromPage(5);
    // The queue figures are levels, not sums: the reply shows the value set last.
    counters->setQueuedToPage(64);
    counters->setQueuedToPort(3);
    counters->setPaused(true);
    counters->setPaused(true); // a repeated pause starts no second one
    // The current pause counts while it lasts.
    QTRY_VERIFY_WITH_TIMEOUT(counters->figures().pausedMs >= 30, 10000);
    counters->setPaused(false);
    // Taken after the pause ended, so from here on the figure must stand still.
    const qint64 paused = counters->figures().pausedMs;
    QTest::qWait(20); // time that passes unpaused must not count
    // Ending a pause that has already ended must add nothing, not even the 20 ms waited above.
    counters->setPaused(false);
    QCOMPARE(counters->figures().pausedMs, paused);

    const QJsonArray ports = get("/api/flow").value("ports").toArray();
    QCOMPARE(ports.size(), 1);
    const QJsonObject port = ports.first().toObject();
    QCOMPARE(port.value("port").toString(), QString("/dev/ttyACM7"));
    QCOMPARE(port.value("bytesToPage").toInt(), 128);
    QCOMPARE(port.value("messagesToPage").toInt(), 2);
    QCOMPARE(port.value("bytesToPort").toInt(), 5);
    QCOMPARE(port.value("messagesFromPage").toInt(), 1);
    QCOMPARE(port.value("queuedToPage").toInt(), 64);
    QCOMPARE(port.value("queuedToPort").toInt(), 3);
    QCOMPARE(port.value("pausedMs").toInt(), int(paused));
    QCOMPARE(port.value("paused").toBool(), false);

    counters.reset(); // the port closed
    QCOMPARE(get("/api/flow").value("ports").toArray(), QJsonArray());
}

// Supplies a main() with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(tst_PortDoctor)
#include "tst_portdoctor.moc"
