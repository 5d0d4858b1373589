/*
 * Pins down which port names are acceptable and which paths count as character devices. One
 * data-driven test puts each name to both PortName::isAcceptable() and PortName::refusal(), which
 * must agree. The others give isCharacterDevice() paths that exist, are missing or are of another
 * kind, with rows chosen by platform.
 */
#include "portname.h"

#include <QtTest>

class tst_PortName : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void judgement_data();
    void judgement();
    void characterDevice_data();
    void characterDevice();
    void regularFileIsNoDevice();
};

void tst_PortName::judgement_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("acceptable");

    QTest::newRow("empty: no port, refused by the open") << "" << true;
    QTest::newRow("Windows name") << "COM3" << true;
    QTest::newRow("device path") << "/dev/ttyUSB0" << true;
    QTest::newRow("by-id path with spaces and non-ASCII")
            << "/dev/serial/by-id/usb-Arduino Uno_ü-if00" << true;
    // The slash counts too: 1 + (kMaxBytes - 1) is exactly the limit.
    QTest::newRow("longest path") << "/" + QString(PortName::kMaxBytes - 1, 'a') << true;
    // The row after this one has kMaxBytes / 2 + 1 characters of two bytes each, over the limit in
    // bytes though not in characters.
    QTest::newRow("one byte too long") << "/" + QString(PortName::kMaxBytes, 'a') << false;
    // Counted in UTF-8 bytes, as the name reaches the platform.
    QTest::newRow("too long in UTF-8 only")
            << QString(PortName::kMaxBytes / 2 + 1, QChar(0xfc)) << false;
    // The length of 12 covers ten characters of path, the zero byte and the "x". Without it the
    // string would end at the zero byte and be an acceptable name.
    QTest::newRow("zero byte") << QString::fromUtf8("/dev/pts/3\0x", 12) << false;
    QTest::newRow("line feed") << "/dev/ttyUSB0\n" << false;
    QTest::newRow("unit separator") << "COM3\x1f" << false;
    // Delete, 0x7f, lies outside the control range that ends at 0x1f, so it needs a row of its
    // own.
    QTest::newRow("delete") << "COM3\x7f" << false;
}

void tst_PortName::judgement()
{
    QFETCH(QString, name);
    QFETCH(bool, acceptable);
    QCOMPARE(PortName::isAcceptable(name), acceptable);
    QCOMPARE(PortName::refusal(name).isEmpty(), acceptable);
}

void tst_PortName::characterDevice_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isDevice");
#ifdef Q_OS_WIN
    QTest::newRow("a port name is no path") << "COM3" << false;
#else
    QTest::newRow("device") << "/dev/null" << true;
    QTest::newRow("folder") << "/dev" << false;
    QTest::newRow("missing") << "/dev/no-such-port-here" << false;
    // No "/dev/" is put in front of a bare name.
    QTest::newRow("bare name") << "ttyUSB0" << false;
#endif
    QTest::newRow("empty") << "" << false;
}

void tst_PortName::characterDevice()
{
    QFETCH(QString, path);
    QFETCH(bool, isDevice);
    QCOMPARE(PortName::isCharacterDevice(path), isDevice);
}

void tst_PortName::regularFileIsNoDevice()
{
    QTemporaryFile file;
    // The file gets its name and exists on disk only once it is open, so this must come before
    // fileName().
    QVERIFY(file.open());
    QVERIFY(!PortName::isCharacterDevice(file.fileName()));
}

QTEST_GUILESS_MAIN(tst_PortName)
#include "tst_portname.moc"
