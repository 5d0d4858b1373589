/*
 * Checks, byte for byte, how CompilerOutput::forUser rewrites the paths in compiler messages. Qt
 * Test runs forUser_data() to fill a table, then calls forUser() once per row. The two share only
 * the column names and types, which QFETCH must match.
 */
#include "compileroutput.h"

#include <QtTest>

// What a failed compile tells the user: paths they can follow, none of the
// server's folders.
class tst_CompilerOutput : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void forUser_data();
    void forUser();
};

void tst_CompilerOutput::forUser_data()
{
    QTest::addColumn<QByteArray>("output"); // REQ: the request's folder
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("the sketch")
            << QByteArray("REQ/sketch/sketch.ino:3:5: error: expected primary-expression")
            << QByteArray("sketch/sketch.ino:3:5: error: expected primary-expression");
    QTest::newRow("a tab, from the build folder's copy")
            << QByteArray("In file included from REQ/build/sketch/sketch.ino.cpp:1:0:\n"
                          "REQ/build/sketch/pitches.h:2:9: error: 'x' was not declared")
            << QByteArray("In file included from sketch/sketch.ino.cpp:1:0:\n"
                          "sketch/pitches.h:2:9: error: 'x' was not declared");
    // Resolving the dots here would give ../etc/x.h; the expected text drops only build/sketch/
    // and keeps all three parent steps.
    QTest::newRow("an include outside the sketch, as the sketch wrote it")
            << QByteArray("sketch/sketch.ino:1:57: fatal error: "
                          "build/sketch/../../../etc/x.h: Permission denied")
            << QByteArray("sketch/sketch.ino:1:57: fatal error: ../../../etc/x.h: "
                          "Permission denied");
    // Cutting the prefix alone would leave ../sketch/a.h, so this path, which ends up inside the
    // sketch, has to come out resolved.
    QTest::newRow("through the parent and back into the sketch")
            << QByteArray("REQ/build/sketch/../sketch/a.h:1:1: error: x")
            << QByteArray("sketch/a.h:1:1: error: x");
    QTest::newRow("a library, relative to the libraries")
            << QByteArray("LIBS/Servo/src/Servo.h:116:11: note: candidate: uint8_t "
                          "Servo::attach(int)")
            << QByteArray("Servo/src/Servo.h:116:11: note: candidate: uint8_t Servo::attach(int)");
    // "rebuild/sketch/" contains "build/sketch/", so a plain substring replacement would damage
    // it.
    QTest::newRow("a word that only looks like it")
            << QByteArray("rebuild/sketch/x stays; exit status 1")
            << QByteArray("rebuild/sketch/x stays; exit status 1");
}

void tst_CompilerOutput::forUser()
{
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, shown);
    const QString request = QStringLiteral("/tmp/compile-server/req-1234");
    const QString libraries = QStringLiteral("/home/teacher/Arduino/libraries");
    // Only the input is expanded: REQ or LIBS in a "shown" value would be compared literally. Rows
    // without either word pass through unchanged.
    output.replace("REQ", request.toUtf8()).replace("LIBS", libraries.toUtf8());
    QCOMPARE(CompilerOutput::forUser(output, request, {libraries}), shown);
}

QTEST_APPLESS_MAIN(tst_CompilerOutput)
#include "tst_compileroutput.moc"
