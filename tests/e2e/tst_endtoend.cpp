/*
 * Runs uploads through the whole chain of real processes and judges them by what the boards print.
 * initTestCase starts the compile server, two simulated Unos and then the agent, each needing what
 * the ones before it reported. The tests send upload commands over the agent's event channel
 * through one shared page, and read the boards' serial output over its passthrough channel with
 * monitors of their own. The processes, the page and the sketch left on each board carry over from
 * test to test, so the order of the tests matters.
 */
#include "agentprocess.h"
#include "childprocess.h"
#include "pageclient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// This sketch and the next two differ only in the word they print, so the word in the serial
// output tells which of them a board is running.
const char kCounterSketch[] = "unsigned long n = 0;\n"
                              "void setup() { Serial.begin(115200); }\n"
                              "void loop() {\n"
                              "  Serial.print(\"tick \");\n"
                              "  Serial.println(n++);\n"
                              "  delay(100);\n"
                              "}\n";

const char kSecondSketch[] = "unsigned long n = 0;\n"
                             "void setup() { Serial.begin(115200); }\n"
                             "void loop() {\n"
                             "  Serial.print(\"tock \");\n"
                             "  Serial.println(n++);\n"
                             "  delay(100);\n"
                             "}\n";

const char kBothSketch[] = "unsigned long n = 0;\n"
                           "void setup() { Serial.begin(115200); }\n"
                           "void loop() {\n"
                           "  Serial.print(\"both \");\n"
                           "  Serial.println(n++);\n"
                           "  delay(100);\n"
                           "}\n";

// Sketches with the libraries users install most, each printing what the
// library computed on the board.
const char kServoSketch[]
        = "#include <Servo.h>\n"
          "Servo servo;\n"
          "void setup() { Serial.begin(115200); servo.attach(9); servo.write(45); }\n"
          "void loop() {\n"
          "  Serial.print(\"servo \");\n"
          "  Serial.println(servo.read());\n"
          "  delay(100);\n"
          "}\n";
// The line comes from loop(), so seeing it shows that the LiquidCrystal calls in setup() returned.
const char kLiquidCrystalSketch[] = "#include <LiquidCrystal.h>\n"
                                    "LiquidCrystal lcd(12, 11, 5, 4, 3, 2);\n"
                                    "void setup() {\n"
                                    "  Serial.begin(115200);\n"
                                    "  lcd.begin(16, 2);\n"
                                    "  lcd.print(\"hello\");\n"
                                    "}\n"
                                    "void loop() { Serial.println(\"lcd hello\"); delay(100); }\n";
// Color(255, 0, 0) packs to 0xFF0000 and println(..., HEX) writes no prefix, so with 8 pixels the
// line reads "pixels 8 FF0000".
const char kNeoPixelSketch[] = "#include <Adafruit_NeoPixel.h>\n"
                               "Adafruit_NeoPixel strip(8, 6, NEO_GRB + NEO_KHZ800);\n"
                               "void setup() {\n"
                               "  Serial.begin(115200);\n"
                               "  strip.begin();\n"
                               "  strip.setPixelColor(0, strip.Color(255, 0, 0));\n"
                               "  strip.show();\n"
                               "}\n"
                               "void loop() {\n"
                               "  Serial.print(\"pixels \");\n"
                               "  Serial.print(strip.numPixels());\n"
                               "  Serial.print(' ');\n"
                               "  Serial.println(strip.getPixelColor(0), HEX);\n"
                               "  delay(100);\n"
                               "}\n";

// Libraries as the Library Manager installs them, beside the source tree.
QString fixtureLibraries()
{
    // Servo's library.properties stands for the whole folder. An empty result makes initTestCase
    // leave out --libraries-dir and the library test skip itself.
    const QString path = QStringLiteral(ARDUINO_FIXTURE_DIR "/libraries");
    return QFileInfo::exists(path + QStringLiteral("/Servo/library.properties")) ? path : QString();
}

// A sketch of three tabs, as toneMelody is with its pitches.h.
const char kTabsMain[]
        = "#include \"pitches.h\"\n"
          "int melody[] = {NOTE_C4, NOTE_G3};\n"
          "void setup() { Serial.begin(115200); }\n"
          "void loop() {\n"
          "  Serial.print(\"melody \"); Serial.println(melody[0] + twice(melody[1]));\n"
          "  delay(100);\n"
          "}\n";
// The header declares twice() for the main sketch, and the third tab defines it, so the sketch
// links only if all three tabs reach the compiler. It prints 262 + 2 * 196 = 654.
const char kTabsHeader[] = "#define NOTE_C4 262\n#define NOTE_G3 196\nint twice(int x);\n";
const char kTabsSource[] = "#include \"pitches.h\"\nint twice(int x) { return 2 * x; }\n";

// The error sits on the second line because compileErrorReachesThePage looks for "sketch.ino:2"; a
// line added above it would break that test.
const char kBrokenSketch[] = "void setup() {\n"
                             "  int x = ;\n"
                             "}\n"
                             "void loop() {}\n";

// Compiles `sketch` for the Uno straight at the compile server, so that the
// board's core is built before any page asks: the agent waits about 6 s for a
// compile, and a cold core takes longer than that on a loaded machine.
QString warmUpCompiler(quint16 port, const char *sketch)
{
    // Returns an empty string on success and a text for the failure message otherwise. Only a
    // refused connection is tried again, every 100 ms for up to 300 s; a different error ends the
    // warm-up at once.
    QNetworkAccessManager manager;
    // The sketch must be percent-encoded: in a form body the "+" signs of "n++" would be read as
    // spaces.
    const QByteArray body = "boardname=arduinouno&userid=warmup&inocontent="
                            + QUrl::toPercentEncoding(QString::fromLatin1(sketch));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 300000) {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/compiler").arg(port)));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-www-form-urlencoded"));
        const std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
        // The spy is attached before the event loop runs again, so the finished signal cannot slip
        // past it.
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!finished.wait(300000))
            return QStringLiteral("no reply from the compile server");
        // The server may not listen yet.
        if (reply->error() == QNetworkReply::ConnectionRefusedError) {
            QTest::qWait(100);
            continue;
        }
        const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
        // A reply can arrive without a network error and still carry no image, so the content type
        // decides. The body then goes into the returned text, next to the error string.
        if (reply->error() != QNetworkReply::NoError
            || !type.startsWith(QLatin1String("application/octet-stream")))
            return reply->errorString() + QLatin1Char(' ') + QString::fromUtf8(reply->readAll());
        return QString();
    }
    return QStringLiteral("the compile server never listened");
}

} // namespace

// Qt Test runs the slots in the order they are declared, between initTestCase and cleanupTestCase.
// uploadWhileTheMonitorHoldsTheBoard relies on it: it expects the board to be printing "tock" from
// uploadRunsOnTheBoard, which the failed compile in between does not replace.
class tst_EndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void uploadRunsOnTheBoard();
    void compileErrorReachesThePage();
    void uploadWhileTheMonitorHoldsTheBoard();
    void oneImageOntoTwoBoards();
    void librarySketchesRunOnTheBoard();
    void sketchWithTabsRunsOnTheBoard();
    void refusedTabsAreAnsweredBeforeAnyCompile();

private:
    // compileMs runs from the command to the sighting of percent 23, and programMs from there to
    // the result. With 23 seen at 1200 ms and the result at 4700 ms they are 1200 and 3500.
    struct UploadTimes
    {
        qint64 compileMs = 0;
        qint64 programMs = 0;
    };
    QJsonObject burn(const QString &sketch,
                     UploadTimes *times,
                     QList<int> *percents,
                     const QJsonArray &files = {});
    QString firstLineFromBoard(const QString &port, const QString &prefix, qint64 *firstByteMs);

    // Members are destroyed in reverse order: the agent ends before the boards and the compile
    // server it talks to, and the directory is removed last, after the processes working in it.
    // Keep m_dir first and m_agent behind the other processes.
    QTemporaryDir m_dir;
    QString m_pty;
    QString m_pty2; // a second board, for an image onto both
    quint16 m_eventPort = 0;
    quint16 m_passthPort = 0;
    ChildProcess m_compiler;
    ChildProcess m_board;
    ChildProcess m_board2;
    ChildProcess m_agent;
    std::unique_ptr<PageClient> m_page;
};

void tst_EndToEnd::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QDir root(m_dir.path());

    // The Arduino root the agent derives avrdude's paths from.
    QVERIFY(root.mkpath("arduino/hardware/tools/avr/bin"));
    QVERIFY(root.mkpath("arduino/hardware/tools/avr/etc"));
    QVERIFY(QFile::link(AVRDUDE_EXECUTABLE,
                        root.filePath("arduino/hardware/tools/avr/bin/avrdude")));
    QVERIFY(QFile::link("/etc/avrdude.conf",
                        root.filePath("arduino/hardware/tools/avr/etc/avrdude.conf")));
    QVERIFY(root.mkpath("build"));
    QVERIFY(root.mkpath("cache"));
    QVERIFY(root.mkpath("config"));

    // The children keep their configuration under the temporary directory, so a run neither reads
    // nor changes that of the user who starts it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    for (ChildProcess *child : {&m_compiler, &m_board, &m_board2, &m_agent}) {
        child->process.setProcessEnvironment(env);
        // Only stderr is passed on to the test's own output. Stdout stays readable here, because
        // the boards report their pseudo-terminals on it.
        child->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }

    // Compiles that come during the warm-up wait in the line for it, on a
    // loaded machine longer than the default wait.
    QStringList compilerArgs{"--port",
                             "0",
                             "--build-cache",
                             root.filePath("cache"),
                             "--temp-dir",
                             m_dir.path(),
                             "--queue-timeout-ms",
                             "300000"};
    // Without the fixture libraries the server still starts, and the tests that need no library
    // run as usual.
    if (!fixtureLibraries().isEmpty())
        compilerArgs << "--libraries-dir" << fixtureLibraries();
    // Replaces the forwarding set in the loop above, so the compile server's stderr stays readable
    // through its QProcess. The mode takes effect at start(), so this has to come first.
    m_compiler.process.setProcessChannelMode(QProcess::SeparateChannels);
    m_compiler.process.start(QStringLiteral(COMPILE_SERVER_EXECUTABLE), compilerArgs);
    const quint16 compilePort = compileServerPort(m_compiler.process, Echo::On);
    QVERIFY(compilePort != 0);
    // The warm-up finishes before the agent is started, so the first upload already meets a built
    // core.
    const QString warmUp = warmUpCompiler(compilePort, kCounterSketch);
    QVERIFY2(warmUp.isEmpty(), qPrintable(warmUp));

    // Each simulator names its pseudo-terminal in its first line of output. Waiting for
    // canReadLine() makes sure the path is complete, and trimmed() takes off the newline.
    for (auto [board, pty] : {std::pair{&m_board, &m_pty}, std::pair{&m_board2, &m_pty2}}) {
        board->process.start(QStringLiteral(UNOSIM_EXECUTABLE), QStringList());
        QVERIFY(board->process.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(board->process.canReadLine(), 30000);
        *pty = QString::fromLocal8Bit(board->process.readLine()).trimmed();
        QVERIFY2(pty->startsWith("/dev/"), qPrintable(*pty));
    }

    // The agent opens only the ports it lists: the simulated boards' are.
    env.insert("BOARDLINK_EXTRA_PORTS", m_pty + "=2341:0043;" + m_pty2 + "=2341:0043");
    m_agent.process.setWorkingDirectory(m_dir.path());
    // QProcess holds a copy of the environment it was given, so the one set in the loop above
    // lacks BOARDLINK_EXTRA_PORTS and has to be replaced. The agent starts last because that value
    // needs both boards' paths.
    m_agent.process.setProcessEnvironment(AgentProcess::environment(env, m_dir.path()));
    m_agent.process.start(QStringLiteral(AGENT_EXECUTABLE),
                          AgentProcess::compilingArguments(compilePort, root.path()));
    const AgentProcess::Ports ports = AgentProcess::readPorts(m_agent.process);
    // On failure the message shows the lines read from the agent so far.
    QVERIFY2(ports.ready(), qPrintable(ports.lines.join('\n')));
    m_eventPort = ports.event;
    m_passthPort = ports.passth;

    m_page = std::make_unique<PageClient>();
    QVERIFY(m_page->open(loopbackUrl(m_eventPort)));
}

void tst_EndToEnd::cleanupTestCase()
{
    // Closes the page while the agent is still running; the child processes end later, when the
    // test object is destroyed.
    m_page.reset();
}

// Sends one upload for the first board and waits for its result. Without exactly one result it
// returns an empty object, whose "result" is an empty string, so the callers' comparison with "ok"
// or "fail" reports it. Percents are appended, so pass a list that is empty.
QJsonObject tst_EndToEnd::burn(const QString &sketch,
                               UploadTimes *times,
                               QList<int> *percents,
                               const QJsonArray &files)
{
    // Results are recognised by their key alone, so one left from an earlier upload would end the
    // wait below at once.
    m_page->clear();
    QElapsedTimer timer;
    timer.start();
    QJsonObject command{{"funcKey", "burnToboard"},
                        {"board", "Uno"},
                        {"interface", m_pty},
                        {"interfaceType", "serial"},
                        {"burnType", 0},
                        {"code", QString::fromLatin1(sketch.toUtf8().toBase64())}};
    if (!files.isEmpty())
        command.insert("files", files);
    m_page->sendJson(command);
    // Percent 23 marks the end of the compile: a sketch that does not compile never gets that far.
    // -1 means it has not been seen yet.
    qint64 at23 = -1;
    // Compile (up to 6 s) plus a 30 KB upload fit well inside this.
    for (int waited = 0; waited < 60000 && m_page->messagesWithKey("burnToboard").isEmpty();
         waited += 5) {
        // The wait runs the event loop, which is what lets messages come in. It also sets the
        // resolution of the times: a message is noticed up to about 5 ms late.
        QTest::qWait(5);
        if (at23 < 0) {
            for (const QJsonObject &m : m_page->messagesWithKey("burnPercent")) {
                if (m.value("percent").toInt() == 23)
                    at23 = timer.elapsed();
            }
        }
    }
    // Read once, after the wait has ended, so the list holds what had arrived by the time the
    // result was noticed.
    for (const QJsonObject &m : m_page->messagesWithKey("burnPercent"))
        percents->append(m.value("percent").toInt());
    const QList<QJsonObject> results = m_page->messagesWithKey("burnToboard");
    // Catches a timeout, which leaves no result, as well as a board answered twice.
    if (results.size() != 1)
        return {};
    // compileMs is -1 if no 23 came, as after a compile error; uploadRunsOnTheBoard prints the
    // times only once it has checked the percents.
    times->compileMs = at23;
    times->programMs = timer.elapsed() - at23;
    return results.first();
}

QString
tst_EndToEnd::firstLineFromBoard(const QString &port, const QString &prefix, qint64 *firstByteMs)
{
    // Opens the board's port on a connection of its own and returns the first complete line that
    // starts at the prefix. On failure it returns an error text or the start of what was received
    // instead, so a caller that checks the prefix also gets the reason to print.
    PageClient monitor;
    if (!monitor.open(loopbackUrl(m_passthPort)))
        return "cannot connect to the passthrough channel";
    QElapsedTimer timer;
    timer.start();
    monitor.sendJson({{"funcKey", "openSerial"},
                      {"port", port},
                      {"portType", "serial"},
                      {"baudRate", 115200},
                      {"id", 7}});
    QByteArray received;
    *firstByteMs = -1;
    for (int waited = 0; waited < 20000; waited += 5) {
        QTest::qWait(5);
        // messagesWithKey() returns all messages so far, so the bytes are put together afresh on
        // each pass. That also joins a line that was split between two messages.
        received.clear();
        for (const QJsonObject &m : monitor.messagesWithKey("serialData")) {
            if (*firstByteMs < 0)
                *firstByteMs = timer.elapsed();
            received += QByteArray::fromBase64(m.value("message").toString().toLatin1());
        }
        // The prefix alone is not enough: the bytes may end within the number, as "tick 1" of
        // "tick 12". A newline after it shows that the line is whole.
        const int start = received.indexOf(prefix.toLatin1());
        if (start >= 0 && received.indexOf('\n', start) > start)
            break;
    }
    // Checked only after the loop, so a refused open is reported once the 20 s for the output have
    // passed.
    const QList<QJsonObject> replies = monitor.messagesWithKey("openSerial");
    if (replies.isEmpty() || replies.first().value("result").toString() != "ok")
        return "openSerial was not answered ok";
    monitor.sendJson({{"funcKey", "closeSerial"}, {"port", ""}, {"portType", "serial"}, {"id", 7}});
    // The reply is waited for so that the next upload does not start while this monitor is still
    // closing the port. A missing reply ends the wait after 10 s and is not reported.
    for (int waited = 0; waited < 10000 && monitor.messagesWithKey("closeSerial").isEmpty();
         waited += 5)
        QTest::qWait(5);
    const int start = received.indexOf(prefix.toLatin1());
    if (start < 0)
        return QString::fromLatin1(received.left(200));
    // println ends a line with "\r\n": from "tick 3\r\ntick 4" the part up to the newline is "tick
    // 3\r", and trimmed() removes the "\r".
    return QString::fromLatin1(received.mid(start, received.indexOf('\n', start) - start))
            .trimmed();
}

// Two uploads in turn show that the second replaces the first: "tock " can only come from the
// second sketch.
void tst_EndToEnd::uploadRunsOnTheBoard()
{
    struct Case
    {
        const char *sketch;
        const char *prints;
    };
    for (const Case &c : {Case{kCounterSketch, "tick "}, Case{kSecondSketch, "tock "}}) {
        UploadTimes times;
        QList<int> percents;
        const QJsonObject result = burn(QString::fromLatin1(c.sketch), &times, &percents);
        QCOMPARE(result.value("result").toString(), QString("ok"));
        QCOMPARE(result.value("message").toString(), QString());
        QCOMPARE(result.value("interface").toString(), m_pty);
        // The exact list also rejects a percent that is repeated or out of order.
        QCOMPARE(percents, (QList<int>{5, 23, 100}));

        qint64 firstByteMs = -1;
        const QString line = firstLineFromBoard(m_pty, QString::fromLatin1(c.prints), &firstByteMs);
        QVERIFY2(line.startsWith(QString::fromLatin1(c.prints)), qPrintable(line));
        qInfo("upload of the \"%s\" sketch: compile %lld ms, avrdude %lld ms, first byte of "
              "its output at the page %lld ms after openSerial",
              c.prints,
              times.compileMs,
              times.programMs,
              firstByteMs);
    }
}

void tst_EndToEnd::compileErrorReachesThePage()
{
    UploadTimes times;
    QList<int> percents;
    const QJsonObject result = burn(QString::fromLatin1(kBrokenSketch), &times, &percents);
    QCOMPARE(result.value("result").toString(), QString("fail"));
    // The list ends at 5: neither the 23 that follows a finished compile nor the 100 of a finished
    // upload was sent.
    QCOMPARE(percents, QList<int>{5});
    const QString detail = result.value("detail").toString();
    QVERIFY2(detail.contains("sketch.ino:2"), qPrintable(detail));
}

void tst_EndToEnd::uploadWhileTheMonitorHoldsTheBoard()
{
    // The page's serial monitor holds the board, as a page does between uploads.
    PageClient monitor;
    QVERIFY(monitor.open(loopbackUrl(m_passthPort)));
    monitor.sendJson({{"funcKey", "openSerial"},
                      {"port", m_pty},
                      {"portType", "serial"},
                      {"baudRate", 115200},
                      {"id", 9}});
    // The port must be held before the upload starts, or the test would show nothing about an
    // upload to a board in use.
    QTRY_COMPARE_WITH_TIMEOUT(monitor.messagesWithKey("openSerial").size(), 1, 20000);
    QCOMPARE(monitor.messagesWithKey("openSerial").first().value("result").toString(),
             QString("ok"));
    // Joins all bytes this connection has received so far. The result only grows, so a length
    // taken now marks a place in later output.
    const auto output = [&monitor] {
        QByteArray bytes;
        for (const QJsonObject &m : monitor.messagesWithKey("serialData"))
            bytes += QByteArray::fromBase64(m.value("message").toString().toLatin1());
        return bytes;
    };
    UploadTimes times;
    QList<int> percents;
    const QJsonObject result = burn(QString::fromLatin1(kCounterSketch), &times, &percents);
    QCOMPARE(result.value("result").toString(), QString("ok"));
    // Only bytes behind this mark count below, so the sketch must still be printing after the
    // upload has been answered.
    const int before = output().size();

    // The same connection, never closed, hears the new sketch (the cases
    // before this one leave the board printing "tock").
    QTRY_VERIFY_WITH_TIMEOUT(output().mid(before).contains("tick "), 20000);
    // The monitor must not have been told of a close, and its socket must still be up: the upload
    // took the port and gave it back without the page having to reopen it.
    QVERIFY(monitor.messagesWithKey("closeSerial").isEmpty());
    QCOMPARE(monitor.socket().state(), QAbstractSocket::ConnectedState);
}

void tst_EndToEnd::oneImageOntoTwoBoards()
{
    // The second board's monitor holds its port: the batch borrows it too.
    PageClient monitor;
    QVERIFY(monitor.open(loopbackUrl(m_passthPort)));
    monitor.sendJson({{"funcKey", "openSerial"},
                      {"port", m_pty2},
                      {"portType", "serial"},
                      {"baudRate", 115200},
                      {"id", 4}});
    QTRY_COMPARE_WITH_TIMEOUT(monitor.messagesWithKey("openSerial").size(), 1, 20000);
    QCOMPARE(monitor.messagesWithKey("openSerial").first().value("result").toString(),
             QString("ok"));

    m_page->clear();
    m_page->sendJson({{"funcKey", "burnToboards"},
                      {"id", 3},
                      {"board", "Uno"},
                      {"interfaces", QJsonArray{m_pty, m_pty2}},
                      {"interfaceType", "serial"},
                      {"burnType", 0},
                      {"code", QString::fromLatin1(QByteArray(kBothSketch).toBase64())}});
    // Both results answer one command, so they are told apart by their "interface" and may come in
    // either order.
    QTRY_COMPARE_WITH_TIMEOUT(m_page->messagesWithKey("burnToboards").size(), 2, 120000);
    QMap<QString, QJsonObject> results;
    for (const QJsonObject &result : m_page->messagesWithKey("burnToboards"))
        results.insert(result.value("interface").toString(), result);
    QStringList boards{m_pty, m_pty2};
    // QMap returns its keys sorted, so the expected list is sorted too. Two results for the same
    // board would leave one key and fail the comparison.
    boards.sort();
    QCOMPARE(QStringList(results.keys()), boards);
    for (const QJsonObject &result : results) {
        QCOMPARE(result.value("id").toInt(), 3);
        QCOMPARE(result.value("board").toString(), QString("Uno"));
        QVERIFY2(result.value("result").toString() == "ok",
                 qPrintable(result.value("message").toString() + ": "
                            + result.value("detail").toString()));
    }
    // The two boards' progress messages may be mixed, so they are sorted by interface before the
    // order within each board is checked.
    QMap<QString, QList<int>> percents;
    for (const QJsonObject &m : m_page->messagesWithKey("burnPercent"))
        percents[m.value("interface").toString()].append(m.value("percent").toInt());
    QCOMPARE(percents.value(m_pty), (QList<int>{5, 23, 100}));
    QCOMPARE(percents.value(m_pty2), (QList<int>{5, 23, 100}));
    // A batch answers under its own key only; a page waiting for a single upload must not take one
    // of these for its result.
    QVERIFY(m_page->messagesWithKey("burnToboard").isEmpty());

    // Both boards run the one image; the monitor has its port back.
    qint64 firstByteMs = -1;
    // The first board has no monitor yet, so this opens and closes one. The second board is read
    // through the monitor that was open during the batch.
    const QString line = firstLineFromBoard(m_pty, "both ", &firstByteMs);
    QVERIFY2(line.startsWith("both "), qPrintable(line));
    // The lambda is called inside the macro's expression, so each retry joins the bytes again,
    // including those that arrived since the last try.
    QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QByteArray bytes;
                for (const QJsonObject &m : monitor.messagesWithKey("serialData"))
                    bytes += QByteArray::fromBase64(m.value("message").toString().toLatin1());
                return bytes.contains("both ");
            }(),
            20000);
    QVERIFY(monitor.messagesWithKey("closeSerial").isEmpty());
}

void tst_EndToEnd::librarySketchesRunOnTheBoard()
{
    // Checked before any upload, because these sketches cannot compile without their libraries.
    if (fixtureLibraries().isEmpty())
        QSKIP("no Arduino libraries at " ARDUINO_FIXTURE_DIR
              "/libraries (a folder beside the source tree, absent in a clone on its own)");
    struct Case
    {
        const char *sketch;
        const char *prints;
    };
    // These sketches print the same line on each pass, so the whole line is the expected value,
    // not just its start as with the counting sketches.
    for (const Case &c : {Case{kServoSketch, "servo 45"},
                          Case{kLiquidCrystalSketch, "lcd hello"},
                          Case{kNeoPixelSketch, "pixels 8 FF0000"}}) {
        UploadTimes times;
        QList<int> percents;
        const QJsonObject result = burn(QString::fromLatin1(c.sketch), &times, &percents);
        QVERIFY2(result.value("result").toString() == QLatin1String("ok"),
                 qPrintable(QJsonDocument(result).toJson()));
        qint64 firstByteMs = -1;
        const QString line = firstLineFromBoard(m_pty, QString::fromLatin1(c.prints), &firstByteMs);
        QCOMPARE(line, QString::fromLatin1(c.prints));
    }
}

namespace {

// A file travels as the main sketch does, as base64 text; the name goes through unchecked, which
// lets a test send one the agent refuses.
QJsonObject tab(const char *name, const QByteArray &code)
{
    return {{"name", name}, {"code", QString::fromLatin1(code.toBase64())}};
}

} // namespace

void tst_EndToEnd::sketchWithTabsRunsOnTheBoard()
{
    UploadTimes times;
    QList<int> percents;
    const QJsonObject result = burn(QString::fromLatin1(kTabsMain),
                                    &times,
                                    &percents,
                                    {tab("pitches.h", kTabsHeader), tab("twice.cpp", kTabsSource)});
    QVERIFY2(result.value("result").toString() == QLatin1String("ok"),
             qPrintable(QJsonDocument(result).toJson()));
    QCOMPARE(percents, (QList<int>{5, 23, 100}));
    qint64 firstByteMs = -1;
    // 654 is NOTE_C4 plus twice NOTE_G3, 262 + 392: the header's values and the function from
    // twice.cpp both have to be in the image.
    QCOMPARE(firstLineFromBoard(m_pty, QStringLiteral("melody "), &firstByteMs),
             QStringLiteral("melody 654"));
}

// One good file and one with a path in its name: the whole upload is refused, and the detail names
// the second by its index, files[1].
void tst_EndToEnd::refusedTabsAreAnsweredBeforeAnyCompile()
{
    UploadTimes times;
    QList<int> percents;
    const QJsonObject result
            = burn(QString::fromLatin1(kTabsMain),
                   &times,
                   &percents,
                   {tab("pitches.h", kTabsHeader), tab("../twice.cpp", kTabsSource)});
    QCOMPARE(result.value("result").toString(), QStringLiteral("fail"));
    QCOMPARE(result.value("message").toString(), QStringLiteral("sketch files refused"));
    // The text is compared word for word, so a new wording in the agent needs the same change
    // here.
    QCOMPARE(result.value("detail").toString(),
             QStringLiteral("files[1] \"../twice.cpp\": a path; each file is a plain file name"
                            " beside the main sketch"));
    // 5 is sent even for a refused upload; the missing 23 shows that no compile was completed for
    // it.
    QCOMPARE(percents, QList<int>{5});
}

// Creates a QCoreApplication, so the test needs no display but still has the event loop that the
// sockets and processes depend on.
QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
