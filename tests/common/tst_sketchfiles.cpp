/*
 * Feeds SketchFiles with tabs as JSON and as form fields, and checks the exact words of each
 * refusal. Reading does not fail by itself: fromJson() and fromFormFields() return an object in
 * any case, and problem() then gives the verdict, an empty text meaning accepted. It takes the
 * size of the main sketch because the size limit covers both together. The accepted tabs also make
 * the round trip through formValues() and back, which must change neither the verdict nor the
 * contents.
 */
#include "sketchfiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// A sketch's tabs as a page sends them and as the compile server reads them:
// what is refused, with words that name the file and why, and what goes
// through unchanged.
class tst_SketchFiles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void refusals_data();
    void refusals();
    void acceptedTabsSurviveTheFormField();
    void formFieldsThatAreNotNameAndBase64();
};

namespace {

// Builds one entry in the form the reader expects, with the content in Base64, so that a test can
// pass any bytes.
QJsonObject tab(const QString &name, const QByteArray &content = "int x;\n")
{
    return {{QStringLiteral("name"), name},
            {QStringLiteral("code"), QString::fromLatin1(content.toBase64())}};
}

// The names t0.h, t1.h and so on all differ, so a long list is refused for its length and not for
// a duplicate.
QJsonArray tabs(int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(tab(QStringLiteral("t%1.h").arg(i)));
    return array;
}

} // namespace

void tst_SketchFiles::refusals_data()
{
    QTest::addColumn<QJsonValue>("files");
    QTest::addColumn<qint64>("mainBytes");
    QTest::addColumn<QString>("detail"); // empty: accepted

    // Wraps one value in a list; it takes any JSON value so that malformed entries can be passed
    // as well.
    const auto one = [](const QJsonValue &file) { return QJsonValue(QJsonArray{file}); };
    // A page that sends no "files" key is treated like one with an empty list.
    QTest::newRow("no key") << QJsonValue(QJsonValue::Undefined) << qint64(10) << QString();
    QTest::newRow("empty list") << QJsonValue(QJsonArray()) << qint64(10) << QString();
    // The last name shows that dots, an underscore, a hyphen and capitals may stand inside a name;
    // only its end counts as the extension.
    QTest::newRow("every extension") << QJsonValue(QJsonArray{tab("a.ino"),
                                                              tab("b.h"),
                                                              tab("c.hpp"),
                                                              tab("d.c"),
                                                              tab("e.cpp"),
                                                              tab("f.S"),
                                                              tab("My_Tab-2.v1.h")})
                                     << qint64(10) << QString();
    QTest::newRow("32 files") << QJsonValue(tabs(32)) << qint64(10) << QString();
    QTest::newRow("33 files") << QJsonValue(tabs(33)) << qint64(10)
                              << QStringLiteral("33 files besides the main sketch; at most 32");
    // 1000 bytes and 1,047,576 for the main sketch make exactly 1,048,576, which is still
    // accepted. The decoded bytes count, not the longer Base64 text.
    QTest::newRow("1 MiB with the main sketch")
            << one(tab("big.h", QByteArray(1000, 'x'))) << qint64(1024 * 1024 - 1000) << QString();
    // One byte more for the main sketch gives 1,048,577, the number the message must name.
    QTest::newRow("a byte past 1 MiB")
            << one(tab("big.h", QByteArray(1000, 'x'))) << qint64(1024 * 1024 - 999)
            << QStringLiteral("the sketch's files come to 1048577 bytes; at most 1048576 with the"
                              " main sketch");
    // The index counts from zero and is the place in the list as sent; the name is repeated as it
    // came.
    QTest::newRow("path") << one(tab("../pitches.h")) << qint64(10)
                          << QStringLiteral("files[0] \"../pitches.h\": a path; each file is a"
                                            " plain file name beside the main sketch");
    QTest::newRow("absolute path") << one(tab("/etc/passwd.h")) << qint64(10)
                                   << QStringLiteral("files[0] \"/etc/passwd.h\": a path; each"
                                                     " file is a plain file name beside the main"
                                                     " sketch");
    // A backslash counts as a path on every platform, not only where it separates folders.
    QTest::newRow("backslash path") << one(tab("sub\\x.h")) << qint64(10)
                                    << QStringLiteral("files[0] \"sub\\x.h\": a path; each file is"
                                                      " a plain file name beside the main sketch");
    // Five kinds of bad name end in the same words, from a leading dot to a letter beyond ASCII.
    const QString notPlain = QStringLiteral(": not a plain file name (letters, digits, _ . and -,"
                                            " at most 64, not starting with . or -)");
    QTest::newRow("hidden") << one(tab(".x.h")) << qint64(10)
                            << QStringLiteral("files[0] \".x.h\"") + notPlain;
    QTest::newRow("space") << one(tab("my tab.h")) << qint64(10)
                           << QStringLiteral("files[0] \"my tab.h\"") + notPlain;
    QTest::newRow("empty name") << one(tab("")) << qint64(10)
                                << QStringLiteral("files[0] \"\"") + notPlain;
    QTest::newRow("beyond ASCII") << one(tab(QStringLiteral("t\u00f6ne.h"))) << qint64(10)
                                  << QStringLiteral("files[0] \"t\u00f6ne.h\"") + notPlain;
    QTest::newRow("other extension")
            << one(tab("notes.txt")) << qint64(10)
            << QStringLiteral("files[0] \"notes.txt\": not a file a sketch compiles: the names"
                              " end in .ino, .h, .hpp, .c, .cpp or .S");
    // Extensions are compared with their case: .S is accepted in the first rows and .s is not.
    QTest::newRow("lower-case .s") << one(tab("start.s")) << qint64(10)
                                   << QStringLiteral("files[0] \"start.s\": not a file a sketch"
                                                     " compiles: the names end in .ino, .h,"
                                                     " .hpp, .c, .cpp or .S");
    // The later of the two entries is reported, here the one at index 2.
    QTest::newRow("duplicate") << QJsonValue(QJsonArray{tab("a.h"), tab("b.h"), tab("a.h")})
                               << qint64(10) << QStringLiteral("files[2] \"a.h\": given twice");
    // Names that differ only in case would be one file on a file system that ignores case, so they
    // are refused everywhere.
    QTest::newRow("duplicate but for case")
            << QJsonValue(QJsonArray{tab("Pitches.h"), tab("pitches.h")}) << qint64(10)
            << QStringLiteral("files[1] \"pitches.h\": given twice");
    // The reserved name is matched without regard to case, as the capital S shows.
    QTest::newRow("the main sketch's name")
            << one(tab("Sketch.ino")) << qint64(10)
            << QStringLiteral("files[0] \"Sketch.ino\": the main sketch's name; give the main"
                              " sketch as \"code\"");
    QTest::newRow("what the main sketch becomes")
            << one(tab("sketch.ino.cpp")) << qint64(10)
            << QStringLiteral("files[0] \"sketch.ino.cpp\": the main sketch's name; give the"
                              " main sketch as \"code\"");
    // The counterpart of the row above: only the whole name is reserved, not what it begins with.
    QTest::newRow("a name that only starts like it")
            << one(tab("sketchy.ino.cpp")) << qint64(10) << QString();
    QTest::newRow("not a list") << QJsonValue(QStringLiteral("pitches.h")) << qint64(10)
                                << QStringLiteral("\"files\" is not an array of {\"name\","
                                                  " \"code\"}");
    QTest::newRow("no code") << one(QJsonObject{{QStringLiteral("name"), QStringLiteral("a.h")}})
                             << qint64(10)
                             << QStringLiteral("files[0] is not {\"name\": text, \"code\": text}");
    QTest::newRow("not an object") << one(QJsonValue(7)) << qint64(10)
                                   << QStringLiteral("files[0] is not {\"name\": text, \"code\":"
                                                     " text}");
    // The space and the semicolon are not in the Base64 alphabet; they must lead to a refusal and
    // not be skipped in decoding.
    QTest::newRow("code not Base64")
            << one(QJsonObject{{QStringLiteral("name"), QStringLiteral("a.h")},
                               {QStringLiteral("code"), QStringLiteral("int x;")}})
            << qint64(10) << QStringLiteral("files[0] \"a.h\": its code is not Base64");
}

void tst_SketchFiles::refusals()
{
    QFETCH(QJsonValue, files);
    QFETCH(qint64, mainBytes);
    QFETCH(QString, detail);
    // Each row is judged twice, first as JSON and then after a trip through the form fields. The
    // second pass is left out for refused input that kept no files, since there is then nothing to
    // send on.
    const SketchFiles read = SketchFiles::fromJson(files);
    QCOMPARE(read.problem(mainBytes), detail);
    // The server reads the agent's fields to the same verdict.
    if (detail.isEmpty() || !read.files().isEmpty())
        QCOMPARE(SketchFiles::fromFormFields(read.formValues()).problem(mainBytes), detail);
}

void tst_SketchFiles::acceptedTabsSurviveTheFormField()
{
    QByteArray binary;
    // All 256 byte values, among them zero, the newline and the colon that separates name and
    // content in a form field.
    for (int i = 0; i < 256; ++i)
        binary.append(char(i));
    // The third tab has no content; it must arrive as an empty file and not be dropped or refused.
    const SketchFiles sent = SketchFiles::fromJson(QJsonArray{
            tab("pitches.h", "#define NOTE_B0 31\n"), tab("x.c", binary), tab("e.h", "")});
    QVERIFY(sent.problem(100).isEmpty());
    const SketchFiles received = SketchFiles::fromFormFields(sent.formValues());
    QVERIFY(received.problem(100).isEmpty());
    QCOMPARE(received.files().size(), 3);
    // The order of the tabs is kept too, as the checks go by index.
    QCOMPARE(received.files().at(0).name, QStringLiteral("pitches.h"));
    QCOMPARE(received.files().at(0).content, QByteArray("#define NOTE_B0 31\n"));
    QCOMPARE(received.files().at(1).content, binary);
    QCOMPARE(received.files().at(2).content, QByteArray());
    QVERIFY(SketchFiles().isEmpty());
    QVERIFY(!sent.isEmpty());
}

void tst_SketchFiles::formFieldsThatAreNotNameAndBase64()
{
    QCOMPARE(SketchFiles::fromFormFields({"a.h:aW50IHg7"}).problem(0), QString());
    // A form field is counted from one in this message, while the checks on names count files from
    // zero.
    QCOMPARE(SketchFiles::fromFormFields({"a.h:aW50IHg7", "b.h"}).problem(0),
             QStringLiteral("file field 2 is not NAME:BASE64"));
    // The colon is there, but what follows it is not Base64; both faults get the same words.
    QCOMPARE(SketchFiles::fromFormFields({"a.h:int x;"}).problem(0),
             QStringLiteral("file field 1 is not NAME:BASE64"));
    // A well-formed field still goes through the checks on names, with the same words as for JSON,
    // so the receiving side does not depend on the sender having checked.
    QCOMPARE(SketchFiles::fromFormFields({"../a.h:aW50IHg7"}).problem(0),
             QStringLiteral("files[0] \"../a.h\": a path; each file is a plain file name beside"
                            " the main sketch"));
}

QTEST_GUILESS_MAIN(tst_SketchFiles)
#include "tst_sketchfiles.moc"
