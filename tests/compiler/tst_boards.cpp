/*
 * Drives the compile server over HTTP with the built-in boards and checks the reply: an image,
 * known by its first word or as Intel HEX, or a plain-text message. Tests that need the cores and
 * libraries beside the source tree skip without them; the others lay out small folders of their
 * own or use recipes that copy or print. Build caches are shared between tests for speed, or fresh
 * where a cold start matters. The servers put their temporary files under one folder, which the
 * last test expects to find empty.
 */
#include "arduinofolders.h"
#include "compilesettings.h"
#include "compiletesthelpers.h"
#include "runningserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace compiletest;

namespace {

// Cores and libraries as a user's Boards and Library Managers install them,
// beside the source tree; a clone on its own does not have them.
QString fixtures()
{
    const QString path = QStringLiteral(ARDUINO_FIXTURES);
    // The core's boards.txt stands for the whole set: without it the result is empty, which
    // REQUIRE_FIXTURES() takes as absent.
    return QFileInfo::exists(path + QStringLiteral("/hardware/sandeepmistry/nRF5/boards.txt"))
                   ? path
                   : QString();
}

// A macro because QSKIP returns from the function it is written in. Inside a helper function it
// would end the helper, and the test would carry on without a core.
#define REQUIRE_FIXTURES()                                                                         \
    if (fixtures().isEmpty())                                                                      \
        QSKIP("no Arduino nRF5 core and libraries at " ARDUINO_FIXTURES                            \
              " (a folder beside the source tree, absent in a clone on its own)");

// The first word of a micro:bit image: its stack top, which tells the chip.
constexpr quint32 kV1StackTop = 0x20004000; // nRF51822, 16 KB of RAM
// RAM starts at 0x20000000 on these chips and the stack begins at its end: 128 KB is 0x20000,
// which gives 0x20020000. The V1's 16 KB is 0x4000, hence 0x20004000.
constexpr quint32 kV2StackTop = 0x20020000; // nRF52833, 128 KB of RAM

const QByteArray kBlink = "void setup() { pinMode(LED_BUILTIN, OUTPUT); }\n"
                          "void loop() {\n"
                          "  digitalWrite(LED_BUILTIN, HIGH); delay(500);\n"
                          "  digitalWrite(LED_BUILTIN, LOW); delay(500);\n"
                          "}\n";
const QByteArray kSerial = "void setup() { Serial.begin(115200); }\n"
                           "void loop() { Serial.println(\"hello\"); delay(1000); }\n";
const QByteArray kLiquidCrystal = "#include <LiquidCrystal.h>\n"
                                  "LiquidCrystal lcd(2, 3, 4, 5, 6, 7);\n"
                                  "void setup() { lcd.begin(16, 2); lcd.print(\"hello\"); }\n"
                                  "void loop() {}\n";
const QByteArray kNeoPixel = "#include <Adafruit_NeoPixel.h>\n"
                             "Adafruit_NeoPixel strip(8, 6, NEO_GRB + NEO_KHZ800);\n"
                             "void setup() {\n"
                             "  strip.begin();\n"
                             "  strip.setPixelColor(0, strip.Color(255, 0, 0));\n"
                             "  strip.show();\n"
                             "}\n"
                             "void loop() {}\n";
const QByteArray kServo = "#include <Servo.h>\n"
                          "Servo servo;\n"
                          "void setup() { servo.attach(9); servo.write(90); }\n"
                          "void loop() {}\n";
// arduino-builder's prototype pass declares this loop() "static".
const QByteArray kStaticInLoop = "void setup() { Serial.begin(9600); }\n"
                                 "void loop() { static int n = 0; Serial.println(n++); }\n";
// The mistake has to stay on the second line: compiles_data() expects the message to point at
// sketch.ino:2.
const QByteArray kSyntaxError = "void setup() {\n"
                                "  int x = ;\n"
                                "}\n"
                                "void loop() {}\n";

// Each macro twice the one before: a few lines that expand to 2^40 tokens,
// which the compiler keeps until it runs out of memory.
QByteArray macroExplosion()
{
    // A1 becomes "A0 A0", two times +1, A2 four times and A3 eight times, so A40 stands for 2^40
    // of them. The definitions cost next to nothing; the growth starts where big() uses A40.
    QByteArray sketch = "#define A0 +1\n";
    for (int i = 1; i <= 40; ++i)
        sketch += "#define A" + QByteArray::number(i) + " A" + QByteArray::number(i - 1) + " A"
                  + QByteArray::number(i - 1) + "\n";
    return sketch + "int big() { return 0 A40; }\nvoid setup() {}\nvoid loop() {}\n";
}

std::string
formWithVariant(const QByteArray &board, const QByteArray &variant, const QByteArray &sketch)
{
    std::string body = formBody(board, sketch);
    // Null and empty differ here: QByteArray() leaves the field out of the form, while
    // QByteArray("") sends it with no value. The variant is percent-encoded, so the newline in
    // "v2\n" reaches the server as part of the value.
    if (!variant.isNull())
        body += "&board-variant=" + encodeLikeClient(variant).toStdString();
    return body;
}

bool makeFile(const QString &path, const QByteArray &data = {})
{
    // mkpath also succeeds for a folder that already exists, so several files can be made in the
    // same one.
    return QDir().mkpath(QFileInfo(path).path()) && writeFile(path, data);
}

// Gives an empty object when the report has no such board or could not be parsed. Callers must
// therefore read its fields so that a missing one fails the check.
QJsonObject boardEntry(const QJsonObject &report, const QString &name)
{
    for (const QJsonValue &board : report.value(QStringLiteral("boards")).toArray()) {
        if (board.toObject().value(QStringLiteral("name")).toString() == name)
            return board.toObject();
    }
    return {};
}

// The built core's archive in one board's cache folder, or an empty string while there is none.
// The warm-up test uses it to see that a core was built and later that it was not built again.
QString coreArchive(const QString &cacheDir)
{
    const QFileInfoList found = QDir(cacheDir + QStringLiteral("/core"))
                                        .entryInfoList({QStringLiteral("*.a")}, QDir::Files);
    return found.isEmpty() ? QString() : found.first().filePath();
}

} // namespace

// The built-in boards against the real compile server and arduino-builder:
// where cores are found, what a missing one answers, which image a variant
// gets, and what compiles with the libraries users install.
class tst_Boards : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs these slots in the order they are declared, initTestCase() first, and takes a
    // test's rows from the slot of the same name ending in _data. serverEndsDuringWarmUp() comes
    // last and so also sees what earlier servers left in m_temp.
    void initTestCase();
    void findsCores_data();
    void findsCores();
    void quotedArgumentSurvivesSplitting_data();
    void quotedArgumentSurvivesSplitting();
    void missingCoreSaysWhatToInstall();
    void variantPicksRecipe_data();
    void variantPicksRecipe();
    void compiles_data();
    void compiles();
    void everyLibraryExampleCompiles();
    void linkedCoreAndLibrariesCompile();
    void warmUpFillsBuildCache();
    void serverEndsDuringWarmUp();

private:
    CompileSettings withFixtures(const QString &buildCache) const;

    // The temporary folder of the servers in this class. Tests keep their own files in other
    // folders, since the last test counts the entries here.
    QTemporaryDir m_temp;
    QTemporaryDir m_buildCache; // shared by compiles(), so that rows after a board's first run warm
};

void tst_Boards::initTestCase()
{
    QVERIFY(m_temp.isValid());
    QVERIFY(m_buildCache.isValid());
}

// The caller picks the cache: m_buildCache to reuse cores built earlier, or a new folder to begin
// cold. Call this after REQUIRE_FIXTURES(), because with an empty fixtures() the paths shrink to
// /hardware and /libraries.
CompileSettings tst_Boards::withFixtures(const QString &buildCache) const
{
    CompileSettings s;
    s.tempDir = m_temp.path();
    s.buildCacheDir = buildCache;
    ArduinoFolders folders;
    folders.hardware = QStringList{fixtures() + QStringLiteral("/hardware")};
    folders.libraries = QStringList{fixtures() + QStringLiteral("/libraries")};
    s.useArduinoFolders(folders);
    return s;
}

void tst_Boards::findsCores_data()
{
    // Files made under a fresh home folder; the environment's values are
    // relative to it; the core expected relative to it, or none.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("core");
    QTest::addColumn<QString>("libraries");

    const QString nrf5 = QStringLiteral(".arduino15/packages/sandeepmistry/hardware/nRF5/");
    // The two files that make a folder count as a core. They can be empty, as the search is
    // expected to go by their presence.
    const auto core = [](const QString &folder) {
        return QStringList{folder + QStringLiteral("/platform.txt"),
                           folder + QStringLiteral("/boards.txt")};
    };
    QTest::newRow("nothing installed")
            << QStringList{QStringLiteral("Arduino/libraries/Servo/Servo.h")} << QStringList()
            << QString() << QStringLiteral("Arduino/libraries");
    // Compared as text, "0.9.0" sorts after "0.10.0" and the older core would win. The row passes
    // when the parts are compared as numbers, 10 against 9.
    QTest::newRow("Boards Manager: the newest version")
            << core(nrf5 + QStringLiteral("0.9.0")) + core(nrf5 + QStringLiteral("0.10.0"))
            << QStringList() << nrf5 + QStringLiteral("0.10.0")
            << QStringLiteral("Arduino/libraries");
    QTest::newRow("sketchbook's hardware folder")
            << core(QStringLiteral("Arduino/hardware/sandeepmistry/nRF5")) << QStringList()
            << QStringLiteral("Arduino/hardware/sandeepmistry/nRF5")
            << QStringLiteral("Arduino/libraries");
    // Two halves in different places: one folder has platform.txt alone, the other boards.txt
    // alone. Neither may be taken for a core.
    QTest::newRow("a folder without boards.txt is no core")
            << QStringList{nrf5 + QStringLiteral("0.8.0/platform.txt"),
                           QStringLiteral("Arduino/hardware/sandeepmistry/nRF5/boards.txt")}
            << QStringList() << QString() << QStringLiteral("Arduino/libraries");
    // A core also lies in the default .arduino15 folder, yet the one under the data folder from
    // the environment is expected. The libraries likewise come from "book" and not from the
    // default sketchbook.
    QTest::newRow("arduino-cli's data and user folders from the environment")
            << core(QStringLiteral("data/packages/sandeepmistry/hardware/nRF5/1.0.0"))
                       + core(nrf5 + QStringLiteral("0.8.0"))
            << QStringList{QStringLiteral("ARDUINO_DIRECTORIES_DATA=data"),
                           QStringLiteral("ARDUINO_DIRECTORIES_USER=book")}
            << QStringLiteral("data/packages/sandeepmistry/hardware/nRF5/1.0.0")
            << QStringLiteral("book/libraries");
    // The new place is read from preferences.txt, whose text findsCores() writes. The space in
    // "moved book" shows that the path is taken up to the end of its line.
    QTest::newRow("the IDE's sketchbook moved in its preferences")
            << core(QStringLiteral("moved book/hardware/sandeepmistry/nRF5"))
                       + QStringList{QStringLiteral(".arduino15/preferences.txt")}
            << QStringList() << QStringLiteral("moved book/hardware/sandeepmistry/nRF5")
            << QStringLiteral("moved book/libraries");
}

void tst_Boards::findsCores()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, environment);
    QFETCH(QString, core);
    QFETCH(QString, libraries);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    for (const QString &file : files) {
        // The preferences need the absolute path of a home folder that exists just for this row,
        // so their text is put together here and not in the row. The other files stay empty.
        const QByteArray text
                = file.endsWith(QLatin1String("preferences.txt"))
                          ? "editor.tabs.size=2\nsketchbook.path="
                                    + home.filePath(QStringLiteral("moved book")).toUtf8() + "\n"
                          : QByteArray();
        QVERIFY(makeFile(home.filePath(file), text));
    }
    // Starts empty instead of from the system's environment, so variables set on the test machine
    // cannot change the result. Each pair is split at its first equals sign, and the value becomes
    // a path under the home folder.
    QProcessEnvironment env;
    for (const QString &pair : environment)
        env.insert(pair.section(QLatin1Char('='), 0, 0),
                   home.filePath(pair.section(QLatin1Char('='), 1)));

    const ArduinoFolders folders = ArduinoFolders::forUser(env, home.path());
    const ArduinoFolders::Core found
            = folders.findCore(QStringLiteral("sandeepmistry"), QStringLiteral("nRF5"));
    // No core is compared with an empty string directly, because filePath() of an empty name would
    // still give a path.
    QCOMPARE(found.path, core.isEmpty() ? QString() : home.filePath(core));
    // Exactly one libraries folder is expected, and it need not exist: most rows never make it.
    QCOMPARE(folders.libraries, QStringList{home.filePath(libraries)});
    // A core also names the hardware folder it was found under, which must be one of those in the
    // list.
    if (found.found()) {
        QVERIFY2(folders.hardware.contains(found.hardwareFolder), qPrintable(found.hardwareFolder));
    }
}

void tst_Boards::quotedArgumentSurvivesSplitting_data()
{
    QTest::addColumn<QString>("argument");
    QTest::newRow("plain") << QStringLiteral("/usr/share/arduino-builder");
    QTest::newRow("space") << QStringLiteral("/home/ann lee/Arduino/libraries");
    // The hard case: splitCommand() drops plain quotes and takes three in a row for one literal
    // quote, so a pair of quotes around the argument is not enough.
    QTest::newRow("quote") << QStringLiteral("/home/x/say \"hi\"/libraries");
    QTest::newRow("equals and space") << QStringLiteral("build.path=/a b");
}

void tst_Boards::quotedArgumentSurvivesSplitting()
{
    // A round trip: what quoted() writes into a command line, splitCommand() must give back as one
    // argument. The words on both sides show that the quoting neither swallows its neighbours nor
    // spills into them.
    QFETCH(QString, argument);
    const QString command
            = QStringLiteral("tool -x ") + BoardRecipe::quoted(argument) + QStringLiteral(" end");
    QCOMPARE(QProcess::splitCommand(command),
             (QStringList{QStringLiteral("tool"),
                          QStringLiteral("-x"),
                          argument,
                          QStringLiteral("end")}));
}

void tst_Boards::missingCoreSaysWhatToInstall()
{
    // The empty home and the empty environment keep the tester's own Arduino folders out of the
    // search.
    QTemporaryDir emptyHome;
    QVERIFY(emptyHome.isValid());
    CompileSettings s;
    s.tempDir = m_temp.path();
    s.buildCacheDir = m_buildCache.path();
    s.useArduinoFolders(ArduinoFolders::forUser(QProcessEnvironment(), emptyHome.path()));
    RunningServer server(s);
    QVERIFY(server.port() > 0);

    for (const QByteArray &variant : {QByteArray(), QByteArray("v2")}) {
        const auto reply = server.client()->Post(
                "/compiler", formWithVariant("microbit", variant, kBlink), formType());
        QVERIFY(reply);
        // A compile that gives no image still answers 200. The content type tells the two apart:
        // text/plain for a message, application/octet-stream for an image.
        QCOMPARE(reply->status, 200);
        QCOMPARE(reply->get_header_value("Content-Type"), std::string("text/plain; charset=utf-8"));
        const QString text = QString::fromStdString(reply->body);
        // The space after "board microbit " matters: without it the text would also match a
        // message about microbit-v2. The last two entries are folders under the empty home, so the
        // message has to say where a core would be looked for.
        for (const QString &expected :
             {variant.isNull() ? QStringLiteral("board microbit ") : QStringLiteral("microbit-v2"),
              QStringLiteral("sandeepmistry:nRF5"),
              QStringLiteral("Boards Manager"),
              emptyHome.filePath(QStringLiteral(".arduino15/packages")),
              emptyHome.filePath(QStringLiteral("Arduino/hardware"))})
            QVERIFY2(text.contains(expected), qPrintable(text));
    }

    const auto boards = server.client()->Get("/boards");
    QVERIFY(boards);
    QCOMPARE(boards->status, 200);
    const QJsonObject report
            = QJsonDocument::fromJson(QByteArray::fromStdString(boards->body)).object();
    const QJsonObject microbit = boardEntry(report, QStringLiteral("microbit"));
    // The default of true makes a missing field, or a missing board, fail the check instead of
    // passing as unavailable.
    QCOMPARE(microbit.value(QStringLiteral("available")).toBool(true), false);
    QVERIFY(microbit.value(QStringLiteral("unavailable"))
                    .toString()
                    .contains(QStringLiteral("Boards Manager")));
}

void tst_Boards::variantPicksRecipe_data()
{
    QTest::addColumn<QByteArray>("variant"); // null: no field at all
    QTest::addColumn<QByteArray>("image");

    // The image shows which recipe ran: "copy" gives back the sketch, "copy-v2" a fixed text. A
    // variant that names no recipe is expected to fall back to the plain board and not to be
    // refused.
    const QByteArray sketch = "the sketch itself";
    QTest::newRow("no field") << QByteArray() << sketch;
    QTest::newRow("empty") << QByteArray("") << sketch;
    QTest::newRow("v1") << QByteArray("v1") << sketch;
    QTest::newRow("v2") << QByteArray("v2") << QByteArray("second recipe");
    QTest::newRow("unknown variant") << QByteArray("v7") << sketch;
    // Variants match by exact case, so "V2" gets the plain board.
    QTest::newRow("upper case") << QByteArray("V2") << sketch;
    QTest::newRow("with a newline") << QByteArray("v2\n") << sketch;
    QTest::newRow("a path") << QByteArray("../v2") << sketch;
    QTest::newRow("too long") << QByteArray(200, 'v') << sketch;
}

void tst_Boards::variantPicksRecipe()
{
    QFETCH(QByteArray, variant);
    QFETCH(QByteArray, image);

    CompileSettings s;
    s.tempDir = m_temp.path();
    s.buildCacheDir = m_buildCache.path();
    s.boards.insert(
            QStringLiteral("copy"),
            {QStringLiteral("cp {sketch_file} {output_dir}/out.bin"), QStringLiteral("out.bin")});
    // A variant's recipe is stored under the board's name, a hyphen and the variant. printf adds
    // no newline, so the image equals the expected bytes exactly.
    s.boards.insert(QStringLiteral("copy-v2"),
                    {QStringLiteral("sh -c \"printf 'second recipe' > {output_dir}/out.bin\""),
                     QStringLiteral("out.bin")});
    RunningServer server(s);
    const auto reply = server.client()->Post(
            "/compiler", formWithVariant("copy", variant, "the sketch itself"), formType());
    QVERIFY(reply);
    QCOMPARE(reply->get_header_value("Content-Type"), std::string("application/octet-stream"));
    QCOMPARE(QByteArray::fromStdString(reply->body), image);
}

void tst_Boards::compiles_data()
{
    QTest::addColumn<QByteArray>("board");
    QTest::addColumn<QByteArray>("variant");
    QTest::addColumn<QByteArray>("sketch");
    // An image's first word for a micro:bit, 0 for the Uno's Intel HEX, or
    // no image but a message with every one of `detail`.
    QTest::addColumn<quint32>("stackTop");
    QTest::addColumn<QStringList>("detail");

    // A null variant, which leaves the form field out. The Uno's rows use it as well.
    const QByteArray v1;
    const QByteArray v2("v2");
    // An empty detail list tells compiles() to expect an image; any text in it means a message
    // instead.
    const QStringList image;
    struct Row
    {
        const char *name;
        QByteArray sketch;
    };
    for (const Row &row : {Row{"blink", kBlink},
                           Row{"Serial", kSerial},
                           Row{"LiquidCrystal", kLiquidCrystal},
                           Row{"static local in loop()", kStaticInLoop}}) {
        QTest::addRow("micro:bit V1, %s", row.name)
                << QByteArray("microbit") << v1 << row.sketch << kV1StackTop << image;
        QTest::addRow("micro:bit V2, %s", row.name)
                << QByteArray("microbit") << v2 << row.sketch << kV2StackTop << image;
    }
    QTest::newRow("micro:bit V1, NeoPixel")
            << QByteArray("microbit") << v1 << kNeoPixel << kV1StackTop << image;
    // The stack top of 0 has no meaning here, since compiles() returns after checking the detail.
    // The message must name the library, the core it does not support and the header.
    QTest::newRow("micro:bit V1, Servo is not for this core")
            << QByteArray("microbit") << v1 << kServo << quint32(0)
            << QStringList{QStringLiteral("library Servo"),
                           QStringLiteral("(nRF5)"),
                           QStringLiteral("Servo.h")};
    QTest::newRow("micro:bit V2, compile error")
            << QByteArray("microbit") << v2 << kSyntaxError << quint32(0)
            << QStringList{QStringLiteral("sketch/sketch.ino:2:"), QStringLiteral("error:")};
    for (const Row &row : {Row{"Servo", kServo},
                           Row{"LiquidCrystal", kLiquidCrystal},
                           Row{"NeoPixel", kNeoPixel},
                           Row{"static local in loop()", kStaticInLoop}}) {
        QTest::addRow("Uno, %s", row.name)
                << QByteArray("arduinouno") << v1 << row.sketch << quint32(0) << image;
    }
    // Sketches that would make the compiler grow without end.
    QTest::newRow("Uno, macros that expand to 2^40 tokens")
            << QByteArray("arduinouno") << v1 << macroExplosion() << quint32(0)
            << QStringList{QStringLiteral("the compile used more than 1024 MiB")};
    // This device never reaches an end, so reading it as source would never finish. The row asks
    // for a message that names the device and leaves open what stopped the compile.
    QTest::newRow("Uno, a device as source")
            << QByteArray("arduinouno") << v1
            << QByteArray("#include \"/dev/urandom\"\nvoid setup() {}\nvoid loop() {}\n")
            << quint32(0) << QStringList{QStringLiteral("/dev/urandom")};
}

void tst_Boards::compiles()
{
    QFETCH(QByteArray, board);
    QFETCH(QByteArray, variant);
    QFETCH(QByteArray, sketch);
    QFETCH(quint32, stackTop);
    QFETCH(QStringList, detail);
    REQUIRE_FIXTURES();

    // Each row starts a new server on the same cache folder, so the cost of building a core falls
    // on a board's first row.
    RunningServer server(withFixtures(m_buildCache.path()));
    const auto reply = server.client()->Post(
            "/compiler", formWithVariant(board, variant, sketch), formType());
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    const QByteArray body = QByteArray::fromStdString(reply->body);
    const std::string type = reply->get_header_value("Content-Type");
    // The detail is looked at first, because message rows also carry a stack top of 0 and would
    // otherwise be checked as Intel HEX.
    if (!detail.isEmpty()) {
        QCOMPARE(type, std::string("text/plain; charset=utf-8"));
        for (const QString &expected : detail)
            QVERIFY2(body.contains(expected.toUtf8()), body.constData());
        return;
    }
    QVERIFY2(type == "application/octet-stream", body.constData());
    if (stackTop == 0) {
        QVERIFY(isIntelHex(body));
        return;
    }
    QCOMPARE(QString::fromStdString(reply->get_header_value("Content-Disposition")),
             QStringLiteral("attachment; filename=sketch.ino.bin"));
    // Also makes sure that the four bytes read next are there.
    QVERIFY(body.size() > 1024);
    // A Cortex-M image begins with its initial stack pointer, low byte first: the bytes 00 40 00
    // 20 read as 0x20004000. A V2 request built with the V1 recipe would be caught here.
    QCOMPARE(qFromLittleEndian<quint32>(body.constData()), stackTop);
}

void tst_Boards::everyLibraryExampleCompiles()
{
    REQUIRE_FIXTURES();
    // Each library's examples for each board whose architecture its
    // library.properties lists, Bluetooth's aside (this core has none).
    struct Job
    {
        QString example;
        QByteArray board;
        QByteArray variant;
    };
    std::vector<Job> jobs;
    const QDir libraries(fixtures() + QStringLiteral("/libraries"));
    for (const QString &library : libraries.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The file's key=value lines can be read as INI text. A value with commas, such as
        // "avr,nRF5", comes back as a list of two, a single word as a list of one.
        const QSettings properties(
                libraries.filePath(library + QStringLiteral("/library.properties")),
                QSettings::IniFormat);
        const QStringList architectures
                = properties.value(QStringLiteral("architectures")).toStringList();
        // A library for all architectures adds three jobs per example: the Uno, the V1 and the V2.
        const bool all = architectures.contains(QStringLiteral("*"));
        QVector<QPair<QByteArray, QByteArray>> boards;
        if (all || architectures.contains(QStringLiteral("avr")))
            boards << qMakePair(QByteArray("arduinouno"), QByteArray());
        if (all || architectures.contains(QStringLiteral("nRF5"), Qt::CaseInsensitive))
            boards << qMakePair(QByteArray("microbit"), QByteArray())
                   << qMakePair(QByteArray("microbit"), QByteArray("v2"));
        const QDir examples(libraries.filePath(library + QStringLiteral("/examples")));
        for (const QString &name : examples.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (name.contains(QLatin1String("BLE")))
                continue;
            for (const auto &board : boards)
                jobs.push_back(
                        {examples.filePath(name + QLatin1Char('/') + name + QStringLiteral(".ino")),
                         board.first,
                         board.second});
        }
    }
    // Without this, a moved or emptied libraries folder would give no jobs and the test would pass
    // having compiled nothing.
    QVERIFY(jobs.size() >= 50);

    CompileSettings s = withFixtures(m_buildCache.path());
    // The same number sets how many client threads run below, so the server is kept full without a
    // line of waiting requests.
    s.maxConcurrent = 4;
    RunningServer server(s);
    std::atomic<size_t> next{0};
    std::mutex mutex;
    QStringList failures;
    // Each thread takes the next index until they run out. The counter is atomic, so no job is
    // done twice or skipped; every thread goes one past the end once, so with 50 jobs and four
    // threads it finishes at 54.
    const auto work = [&] {
        const auto client = server.client();
        for (size_t i = next++; i < jobs.size(); i = next++) {
            const Job &job = jobs[i];
            QFile file(job.example);
            const QByteArray sketch
                    = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            const auto reply = client->Post(
                    "/compiler", formWithVariant(job.board, job.variant, sketch), formType());
            if (!reply || reply->get_header_value("Content-Type") != "application/octet-stream") {
                // A QVERIFY here would leave the lambda and not the test, so failures are gathered
                // under the lock and checked at the end.
                const std::lock_guard<std::mutex> lock(mutex);
                failures.append(QStringLiteral("%1 for %2 %3: %4")
                                        .arg(job.example,
                                             QString::fromLatin1(job.board),
                                             QString::fromLatin1(job.variant),
                                             reply ? QString::fromStdString(reply->body).left(2000)
                                                   : QStringLiteral("no reply")));
            }
        }
    };
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> clients;
    for (int i = 0; i < s.maxConcurrent; ++i)
        clients.emplace_back(work);
    // After the joins no thread touches the failures, so they can be read without the lock.
    for (std::thread &client : clients)
        client.join();
    qInfo("%zu example compiles, %d at once: %lld ms",
          jobs.size(),
          s.maxConcurrent,
          timer.elapsed());
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("\n\n"))));
}

void tst_Boards::linkedCoreAndLibrariesCompile()
{
    REQUIRE_FIXTURES();
    // A Boards Manager folder whose version folder is a link, and a
    // sketchbook whose libraries folder and one library are links: the
    // confined compile must be let read where they point.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QDir root(home.path());
    QVERIFY(root.mkpath(QStringLiteral(".arduino15/packages/sandeepmistry/hardware/nRF5")));
    // The link takes the place of the version folder, so it needs a version as its name.
    QVERIFY(QFile::link(fixtures() + QStringLiteral("/hardware/sandeepmistry/nRF5"),
                        root.filePath(QStringLiteral(
                                ".arduino15/packages/sandeepmistry/hardware/nRF5/0.8.0"))));
    QVERIFY(root.mkpath(QStringLiteral("Arduino/libraries")));
    QVERIFY(QFile::link(fixtures() + QStringLiteral("/libraries/LiquidCrystal"),
                        root.filePath(QStringLiteral("Arduino/libraries/LiquidCrystal"))));

    CompileSettings s;
    s.tempDir = m_temp.path();
    s.buildCacheDir = m_buildCache.path();
    s.useArduinoFolders(ArduinoFolders::forUser(QProcessEnvironment(), home.path()));
    RunningServer server(s);
    // The sketch needs both the core and LiquidCrystal, and in this home each is reached through a
    // link.
    const auto reply
            = server.client()->Post("/compiler", formBody("microbit", kLiquidCrystal), formType());
    QVERIFY(reply);
    QVERIFY2(reply->get_header_value("Content-Type") == "application/octet-stream",
             reply->body.c_str());
    QCOMPARE(qFromLittleEndian<quint32>(reply->body.data()), kV1StackTop);
}

void tst_Boards::warmUpFillsBuildCache()
{
    REQUIRE_FIXTURES();
    // A cache of its own: in the shared one the cores may already be built, and there would be no
    // cold start to watch.
    QTemporaryDir cache;
    QVERIFY(cache.isValid());
    CompileSettings settings = withFixtures(cache.path());
    // Waiting for the warm-up is waiting in the line: long enough here for
    // a cold core on a loaded machine.
    settings.queueTimeoutMs = 180000;
    RunningServer server(settings, RunningServer::WarmUp::Yes);
    QVERIFY(server.port() > 0);
    // Holds because the warm-up runs beside the server and has three cores to build into an empty
    // cache.
    QVERIFY(!server.server().warmedUp());

    // A compile that arrives while its board warms up waits for it and
    // gets its image.
    const auto early = server.client()->Post(
            "/compiler", formWithVariant("microbit", "v2", kBlink), formType());
    QVERIFY(early);
    // The bytes of kV2StackTop, low byte first. The length is given because the text starts with a
    // zero byte, which would otherwise end it at once.
    QCOMPARE(QByteArray::fromStdString(early->body).left(4),
             QByteArray::fromRawData("\x00\x00\x02\x20", 4));

    QTRY_VERIFY_WITH_TIMEOUT(server.server().warmedUp(), 180000);
    const auto boards = server.client()->Get("/boards");
    QVERIFY(boards);
    const QJsonObject report
            = QJsonDocument::fromJson(QByteArray::fromStdString(boards->body)).object();
    QVERIFY(report.value(QStringLiteral("warm")).toBool());
    // Maps each core archive to the time it was written. The times must be taken before the
    // compiles below, or a rebuild by one of them would go unseen.
    QMap<QString, QDateTime> built;
    for (const QString &name : {QStringLiteral("arduinouno"),
                                QStringLiteral("microbit"),
                                QStringLiteral("microbit-v2")}) {
        QCOMPARE(boardEntry(report, name).value(QStringLiteral("warmUp")).toString(),
                 QStringLiteral("warm"));
        // Each board, and each variant, has its own folder in the cache.
        const QString archive = coreArchive(cache.filePath(name));
        QVERIFY2(!archive.isEmpty(), qPrintable(name));
        built.insert(archive, QFileInfo(archive).lastModified());
    }

    // The first page compiles use the cores the warm-up built.
    for (const QByteArray &board : {QByteArray("microbit"), QByteArray("arduinouno")}) {
        const auto reply = server.client()->Post("/compiler", formBody(board, kSerial), formType());
        QVERIFY(reply);
        QCOMPARE(reply->get_header_value("Content-Type"), std::string("application/octet-stream"));
    }
    // An unchanged time means the archive was reused; building the core again would write it anew.
    for (auto it = built.cbegin(); it != built.cend(); ++it)
        QCOMPARE(QFileInfo(it.key()).lastModified(), it.value());
}

void tst_Boards::serverEndsDuringWarmUp()
{
    // Debian's AVR core, which every test machine has: a cold build cache
    // keeps the Uno's warm-up busy for a second or more.
    QTemporaryDir cache;
    QVERIFY(cache.isValid());
    CompileSettings s;
    s.tempDir = m_temp.path();
    s.buildCacheDir = cache.path();
    // Held by a pointer so that the test can destroy the server while its warm-up is still
    // running.
    auto server = std::make_unique<RunningServer>(s, RunningServer::WarmUp::Yes);
    // A request without a reply becomes an empty report, which counts as not warming, so the wait
    // below simply asks again.
    const auto warming = [&] {
        const auto boards = server->client()->Get("/boards");
        const QJsonObject report
                = QJsonDocument::fromJson(QByteArray::fromStdString(boards ? boards->body : ""))
                          .object();
        return boardEntry(report, QStringLiteral("arduinouno"))
                       .value(QStringLiteral("warmUp"))
                       .toString()
               == QLatin1String("warming");
    };
    // Waits for the Uno's compile to be under way. Ending the server earlier could find nothing
    // running and would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(warming(), 30000);
    QVERIFY(!server->server().warmedUp());
    // Ends the compile still running instead of waiting for it or leaving it.
    server.reset();
    // Hidden entries count too. An ended compile must have taken its temporary folder with it, and
    // so must the compiles of the tests before.
    QCOMPARE(entryCount(m_temp.path()), 0);
}

QTEST_GUILESS_MAIN(tst_Boards)
#include "tst_boards.moc"
