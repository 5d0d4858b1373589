/*
 * Checks which mounted MICROBIT drive is picked for a serial port, using a sysfs tree built by a
 * fixture and a temporary folder that plays the part of /dev. initTestCase() fills both once and
 * the tests only read them, so no row depends on another. choice() hands a port, a list of volumes
 * and a SysfsUsbTopology to MicrobitDrives::choose() and checks the drive, the matched flag and
 * the note. topologyOfPortsAndDrives() puts its questions to the topology directly, so a failure
 * there lies below the choosing.
 */
#include "microbitdrives.h"
#include "sysfsfixture.h"
#include "sysfsusbtopology.h"

#include <QTemporaryDir>
#include <QtTest>

// The volumes column travels through QVariant between addColumn() and QFETCH, which needs the list
// type registered here.
Q_DECLARE_METATYPE(QList<VolumeInfo>)

// Which drive is a port's, through sysfs trees laid out as the kernel lays
// out micro:bits: two boards on the root hub, one behind a hub, and ports
// and disks that no USB device holds.
class tst_MicrobitDrives : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void choice_data();
    void choice();
    void topologyOfPortsAndDrives_data();
    void topologyOfPortsAndDrives();

private:
    SysfsFixture m_sys;
    QTemporaryDir m_dev; // device nodes named by links, as a by-id name is
};

// No board is added for ttyS0, ttyACM9, sda, sdz or loop0. Rows that need a port or a drive
// without a USB device depend on that, so adding one of these names here would change what they
// test.
void tst_MicrobitDrives::initTestCase()
{
    m_sys.addBoard("1-1", "ttyACM0", "sdb");
    m_sys.addBoard("1-2", "ttyACM1", "sdc", "sdc1");
    m_sys.addBoard("1-3/1-3.4", "ttyACM2", "sdd");
    m_sys.addBoard("1-4", "ttyACM3", ""); // its drive not there yet
    // Real files, so that the two links below have a target that exists when they are resolved.
    for (const char *node : {"ttyACM1", "sdd"}) {
        QFile file(m_dev.filePath(node));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::link(m_dev.filePath("ttyACM1"), m_dev.filePath("by-id-board2")));
    QVERIFY(QFile::link(m_dev.filePath("sdd"), m_dev.filePath("by-label-MICROBIT")));
}

void tst_MicrobitDrives::choice_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QList<VolumeInfo>>("volumes");
    QTest::addColumn<QString>("root"); // the chosen drive's, empty for none
    QTest::addColumn<bool>("matched");
    QTest::addColumn<QString>("note"); // a part of it; empty: no note

    // The second value is the root path that choice() compares, and the last is the device that
    // ties the volume to a board.
    const VolumeInfo first{"MICROBIT", "/media/a", true, false, true, "/dev/sdb"};
    const VolumeInfo second{"MICROBIT", "/media/b", true, false, true, "/dev/sdc1"};
    const VolumeInfo third{"MICROBIT", "/media/c", true, false, true, "/dev/sdd"};
    const VolumeInfo system{"SYSTEM", "/", true, false, true, "/dev/sda"};
    const VolumeInfo unknown{"MICROBIT", "/media/u", true, false, true, "/dev/loop0"};
    // The device is left at its default, so nothing can tie this drive to a board.
    const VolumeInfo noDevice{"MICROBIT", "/media/n", true};
    const QList<VolumeInfo> three{system, first, second, third};

    QTest::newRow("first board") << "ttyACM0" << three << "/media/a" << true << "";
    QTest::newRow("second board, its partition") << "ttyACM1" << three << "/media/b" << true << "";
    QTest::newRow("behind a hub") << "ttyACM2" << three << "/media/c" << true << "";
    QTest::newRow("by its device path") << "/dev/ttyACM1" << three << "/media/b" << true << "";
    QTest::newRow("in another order")
            << "ttyACM0" << QList<VolumeInfo>{third, second, first} << "/media/a" << true << "";
    // sdb, sdc1 and sdd each lead to another board, so the result is no drive at all rather than a
    // guess.
    QTest::newRow("a drive of another board only") << "ttyACM3" << three << "" << false
                                                   << "belong to other boards than the one on "
                                                      "ttyACM3";
    // A single MICROBIT drive is taken without a note, since there is nothing to confuse it with,
    // but it does not count as matched.
    QTest::newRow("a port of no USB device, one drive")
            << "ttyS0" << QList<VolumeInfo>{system, second} << "/media/b" << false << "";
    // Four volumes are passed but the note counts 3, because SYSTEM is not a MICROBIT drive.
    QTest::newRow("a port of no USB device, several drives")
            << "ttyS0" << three << "/media/a" << false
            << "3 MICROBIT drives are mounted (/media/a, /media/b, /media/c) and the agent could "
               "not tell which one belongs to the board on ttyS0 (no USB device found for the "
               "port), so it used the first not known to be another board's, /media/a";
    QTest::newRow("no port named") << "" << three << "/media/a" << false << "on no port";
    // A match wins over list order: the drive on loop0 comes first, yet the one on sdc1 shares
    // ttyACM1's board and is chosen.
    QTest::newRow("a drive of no USB device before the board's")
            << "ttyACM1" << QList<VolumeInfo>{unknown, second} << "/media/b" << true << "";
    // The first drive is ruled out because sdb belongs to the board on ttyACM0. That leaves the
    // one without a device, which is used but reported as unmatched.
    QTest::newRow("the board's drive not told, another's known")
            << "ttyACM3" << QList<VolumeInfo>{first, noDevice} << "/media/n" << false
            << "no USB device found for the drive), so it used the first not known to be another "
               "board's, /media/n";
    QTest::newRow("no MICROBIT drive")
            << "ttyACM0" << QList<VolumeInfo>{system} << "" << false << "";
}

void tst_MicrobitDrives::choice()
{
    QFETCH(QString, port);
    QFETCH(QList<VolumeInfo>, volumes);
    QFETCH(QString, root);
    QFETCH(bool, matched);
    QFETCH(QString, note);
    const SysfsUsbTopology topology(m_sys.root(), m_dev.path());
    // Moves the path into the temporary folder: mid(4) drops "/dev", so "/dev/ttyACM1" becomes
    // that folder's path plus "/ttyACM1".
    if (port.startsWith("/dev/"))
        port = m_dev.path() + port.mid(4);
    const MicrobitDrives::Choice choice = MicrobitDrives::choose(port, volumes, topology);
    // No drive gives a null string, which QString compares as equal to the empty root of such a
    // row.
    QCOMPARE(choice.drive ? choice.drive->rootPath : QString(), root);
    QCOMPARE(choice.matched, matched);
    // An empty column demands that there is no note at all, while any other text only has to occur
    // somewhere in it.
    QVERIFY2(note.isEmpty() ? choice.note.isEmpty() : choice.note.contains(note),
             qPrintable(choice.note));
}

void tst_MicrobitDrives::topologyOfPortsAndDrives_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("drive");
    QTest::addColumn<bool>("same");
    QTest::newRow("one board") << "ttyACM0"
                               << "sdb" << true;
    QTest::newRow("two boards") << "ttyACM0"
                                << "sdc" << false;
    QTest::newRow("partition") << "ttyACM1"
                               << "sdc1" << true;
    QTest::newRow("port by a link to its node") << "@by-id-board2"
                                                << "sdc" << true;
    QTest::newRow("drive by a link to its node") << "ttyACM2"
                                                 << "@by-label-MICROBIT" << true;
    // Here both lookups are expected to come to nothing. Two empty answers are equal as strings,
    // yet must not count as the same board.
    QTest::newRow("a port no USB device holds") << "ttyS0"
                                                << "sda" << false;
    QTest::newRow("no such port") << "ttyACM9"
                                  << "sdz" << false;
    QTest::newRow("a path that climbs out") << "../../devices"
                                            << ".." << false;
}

void tst_MicrobitDrives::topologyOfPortsAndDrives()
{
    QFETCH(QString, port);
    QFETCH(QString, drive);
    QFETCH(bool, same);
    const SysfsUsbTopology topology(m_sys.root(), m_dev.path());
    // A leading '@' marks a link in the temporary folder and becomes its full path. Other names
    // are passed on bare, as "ttyACM0" is.
    const auto node = [&](QString name) {
        return name.startsWith('@') ? m_dev.filePath(name.mid(1)) : name;
    };
    const QString portDevice = topology.deviceOfPort(node(port));
    const QString driveDevice = topology.deviceOfDrive(node(drive));
    // The emptiness check comes first, so that two unknown devices are not taken for one.
    QCOMPARE(!portDevice.isEmpty() && portDevice == driveDevice, same);
    // Equal paths alone could also name a shared parent such as the root hub. The ending shows
    // that the answer is the board's own directory, for instance 1-3.4 and not the hub 1-3 above
    // it.
    if (same)
        QVERIFY2(portDevice.endsWith("/usb1/1-1") || portDevice.endsWith("/usb1/1-2")
                         || portDevice.endsWith("/1-3/1-3.4"),
                 qPrintable(portDevice));
}

QTEST_GUILESS_MAIN(tst_MicrobitDrives)
#include "tst_microbitdrives.moc"
