/*
 * Drives the port scanner with a scripted port list and checks the entries it makes and when it
 * sends them. init() installs a fresh ScriptedPortSource as the PortSource instance, the tests
 * change its ports, and a QSignalSpy on comSend collects the lists. Most tests call makeEntry(),
 * pollOnce() or onComGetRecv() directly, without starting the scanner; the last one runs the real
 * thread and checks its timing and its stop.
 */
#include "comscan.h"
#include "scriptedportsource.h"

#include <QElapsedTimer>
#include <QtTest>

using PortLists = QList<QList<PortInfo>>;
using Emissions = QList<QStringList>;
// A test column stores its values in a QVariant, which needs this declaration. Qt then handles a
// QList of the type by itself, so PortLists needs none.
Q_DECLARE_METATYPE(PortInfo)

namespace {
PortInfo port(const QString &name, quint16 vendor = 0, quint16 product = 0)
{
    // The path is made up, even for a name such as "COM3"; the expected entries hold only the
    // name.
    return PortInfo{name, QStringLiteral("/dev/") + name, vendor, product};
}
} // namespace

class tst_comScan : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void labels_data();
    void labels();
    void longNamesAreCut();
    void emissionRules_data();
    void emissionRules();
    void onComGetRecvCopiesLastList();
    void threadReportsWithinASecondAndStops();

private:
    std::shared_ptr<ScriptedPortSource> m_source;
};

void tst_comScan::init()
{
    // Runs before each test and each data row, so no row sees the ports set by another.
    m_source = std::make_shared<ScriptedPortSource>();
    PortSource::setInstance(m_source);
}

void tst_comScan::cleanup()
{
    PortSource::setInstance(nullptr);
}

void tst_comScan::labels_data()
{
    QTest::addColumn<PortInfo>("info");
    QTest::addColumn<QString>("entry");
    QTest::newRow("micro:bit") << port("COM3", 0x0D28, 0x0204) << "COM3-Microbit";
    QTest::newRow("CH340") << port("ttyUSB0", 0x1A86, 0x7523) << "ttyUSB0-CH340";
    QTest::newRow("Uno") << port("ttyACM0", 0x2341, 0x0043) << "ttyACM0-Uno";
    QTest::newRow("Leonardo") << port("COM4", 0x2341, 0x8036) << "COM4-Leonardo";
    QTest::newRow("Leonardo bootloader")
            << port("COM5", 0x2341, 0x0036) << "COM5-Leonardo-bootloader";
    QTest::newRow("FT232") << port("COM6", 0x0403, 0x6001) << "COM6-FT232";
    QTest::newRow("mPython") << port("COM7", 0x10C4, 0xEA60) << "COM7-mPython";
    // The vendor alone earns no label; the whole pair has to be known.
    QTest::newRow("Arduino vendor, unknown product") << port("COM8", 0x2341, 0x1234) << "COM8";
    QTest::newRow("no identifiers") << port("ttyS0") << "ttyS0";
    // 0x0043 is an Uno only together with vendor 0x2341.
    QTest::newRow("product of another vendor") << port("COM9", 0x0D28, 0x0043) << "COM9";
}

void tst_comScan::labels()
{
    QFETCH(PortInfo, info);
    QFETCH(QString, entry);
    QCOMPARE(comScan::makeEntry(info), entry);
}

void tst_comScan::longNamesAreCut()
{
    const QString longName = QString(41, QLatin1Char('p'));
    // The full entry would be 41 bytes of name and 20 of "-Leonardo-bootloader", 61 in all. The
    // limit of 49 leaves room for the dash and seven letters.
    const QString entry = comScan::makeEntry(port(longName, 0x2341, 0x0036));
    QCOMPARE(entry.toUtf8().size(), 49);
    QCOMPARE(entry, longName + QStringLiteral("-Leonard"));

    // A multi-byte character that would straddle the limit is left out whole.
    const QString wide = QString(24, QChar(0x00E9)); // 48 bytes in UTF-8
    // 48 bytes of name and the dash fill the 49, so the label goes and the dash stays at the end.
    QCOMPARE(comScan::makeEntry(port(wide, 0x2341, 0x0043)), wide + QStringLiteral("-"));
    // Sixteen characters take 48 bytes and a seventeenth would need 51, so the result stops one
    // byte short of the limit.
    const QString cut = comScan::makeEntry(port(QString(30, QChar(0x4E2D)))); // 3 bytes each
    QCOMPARE(cut, QString(16, QChar(0x4E2D)));
}

void tst_comScan::emissionRules_data()
{
    QTest::addColumn<PortLists>("passes");
    // Holds the indexes, from 0, of the passes that must send a list; "emitted" holds those lists
    // in the same order.
    QTest::addColumn<QList<int>>("emittingPasses");
    QTest::addColumn<Emissions>("emitted");

    const PortInfo uno = port("ttyACM0", 0x2341, 0x0043);
    const PortInfo bit = port("ttyACM1", 0x0D28, 0x0204);
    const PortInfo plain = port("ttyS0");
    const PortInfo leonardo = port("ttyACM0", 0x2341, 0x8036);

    QTest::newRow("first pass reports, then silence")
            << PortLists{{uno, bit}, {uno, bit}, {uno, bit}} << QList<int>{0}
            << Emissions{{"ttyACM0-Uno", "ttyACM1-Microbit"}};
    QTest::newRow("a port added") << PortLists{{uno}, {uno}, {uno, bit}, {uno, bit}}
                                  << QList<int>{0, 2}
                                  << Emissions{{"ttyACM0-Uno"},
                                               {"ttyACM0-Uno", "ttyACM1-Microbit"}};
    QTest::newRow("a port removed")
            << PortLists{{uno, bit, plain}, {uno, plain}, {uno, plain}} << QList<int>{0, 1}
            << Emissions{{"ttyACM0-Uno", "ttyACM1-Microbit", "ttyS0"}, {"ttyACM0-Uno", "ttyS0"}};
    // What counts is the set of entries: {bit, uno, bit} is the same as {uno, bit}, so passes 1
    // and 2 are silent.
    QTest::newRow("order only, or duplicates: no change")
            << PortLists{{uno, bit}, {bit, uno}, {bit, uno, bit}} << QList<int>{0}
            << Emissions{{"ttyACM0-Uno", "ttyACM1-Microbit"}};
    // An empty list is the exception to silence: it is sent on every pass, here 1, 2 and 3, while
    // the unchanged {bit} of pass 5 is not repeated.
    QTest::newRow("last port removed, then empty every pass")
            << PortLists{{uno}, {}, {}, {}, {bit}, {bit}} << QList<int>{0, 1, 2, 3, 4}
            << Emissions{{"ttyACM0-Uno"}, {}, {}, {}, {"ttyACM1-Microbit"}};
    QTest::newRow("no port at all")
            << PortLists{{}, {}, {}} << QList<int>{0, 1, 2} << Emissions{{}, {}, {}};
    // The port name is the same, but the label is part of the entry, so the exchange counts as a
    // change.
    QTest::newRow("board exchanged on the same port")
            << PortLists{{uno}, {leonardo}} << QList<int>{0, 1}
            << Emissions{{"ttyACM0-Uno"}, {"ttyACM0-Leonardo"}};
}

void tst_comScan::emissionRules()
{
    QFETCH(PortLists, passes);
    QFETCH(QList<int>, emittingPasses);
    QFETCH(Emissions, emitted);

    // The scanner is never started here; each pollOnce() is one pass on this thread, so the test
    // needs no waiting.
    comScan scanner;
    QSignalSpy spy(&scanner, &comScan::comSend);
    QList<int> emittedAt;
    for (int i = 0; i < passes.size(); ++i) {
        m_source->setPorts(passes.at(i));
        const int before = spy.count();
        scanner.pollOnce();
        if (spy.count() > before)
            emittedAt.append(i);
        // Two signals in one pass would leave emittedAt unchanged, so they are caught here.
        QVERIFY(spy.count() - before <= 1);
    }
    QCOMPARE(emittedAt, emittingPasses);
    Emissions lists;
    for (const QList<QVariant> &arguments : qAsConst(spy))
        lists.append(arguments.at(0).toStringList());
    QCOMPARE(lists, emitted);
}

void tst_comScan::onComGetRecvCopiesLastList()
{
    comScan scanner;
    QSignalSpy spy(&scanner, &comScan::comSend);
    scanner.onComGetRecv(); // nothing reported yet
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList());

    m_source->setPorts({port("ttyACM0", 0x2341, 0x0043)});
    scanner.pollOnce();
    m_source->setPorts({}); // not yet seen by a pass
    scanner.onComGetRecv();
    // One signal came from the first request, one from pollOnce() and one from the second request.
    // The last repeats the list of the latest pass, although the source is empty by then:
    // onComGetRecv() does not enumerate anew.
    QCOMPARE(spy.count(), 3);
    QCOMPARE(spy.at(2).at(0).toStringList(), QStringList{"ttyACM0-Uno"});
}

void tst_comScan::threadReportsWithinASecondAndStops()
{
    m_source->setPorts({port("ttyUSB0", 0x1A86, 0x7523)});
    comScan scanner;
    QSignalSpy spy(&scanner, &comScan::comSend);
    QElapsedTimer timer;
    timer.start();
    scanner.start();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
    QVERIFY(timer.elapsed() >= 900); // the first pass comes after the loop's sleep
    QCOMPARE(spy.at(0).at(0).toStringList(), QStringList{"ttyUSB0-CH340"});

    // Plugging a board in is seen by a later pass while the thread runs, and
    // onComGetRecv() on this thread meanwhile always sees a whole list.
    m_source->setPorts({port("ttyUSB0", 0x1A86, 0x7523), port("ttyACM0", 0x2341, 0x0043)});
    // At most 500 turns of 20 ms, about ten seconds; the loop ends early once the latest list has
    // both ports.
    for (int i = 0; i < 500 && spy.last().at(0).toStringList().size() < 2; ++i) {
        scanner.onComGetRecv();
        QTest::qWait(20);
    }
    QTRY_COMPARE_WITH_TIMEOUT(spy.last().at(0).toStringList().size(), 2, 10000);
    for (const QList<QVariant> &arguments : qAsConst(spy)) {
        // The source only ever held one or two ports, so any other size would mean a list seen
        // half changed.
        const int size = arguments.at(0).toStringList().size();
        QVERIFY2(size == 1 || size == 2, "every copy is a whole list");
    }

    timer.restart();
    scanner.stop();
    // stop() itself must take at least a second. The timer is restarted just before it, so the
    // running time of the thread does not count.
    QVERIFY(timer.elapsed() >= 1000);
    // The thread must have ended before scanner goes out of scope, as Qt aborts when a running
    // QThread is destroyed.
    QVERIFY(scanner.wait(10000));
}

QTEST_GUILESS_MAIN(tst_comScan)
#include "tst_comscan.moc"
