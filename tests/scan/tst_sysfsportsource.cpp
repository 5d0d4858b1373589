/*
 * Builds a miniature sysfs in a temporary folder and checks which ttys SysfsPortSource lists from
 * it, in what order and with which USB or PCI identifiers. One tree, filled in initTestCase,
 * serves all the tests on the fake machine, so a test that changes an identifier has to put it
 * back. Whether an 8250 port has a UART is answered by UartAnswers, handed to the source as its
 * probe, which also counts the questions. The last two tests leave the fake tree and look at the
 * machine they run on, comparing the source with SystemPortSource and with the default that
 * PortSource picks.
 */
#include "portsource.h"
#include "sysfsportsource.h"
#include "systemportsource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <tuple>

#include <pty.h>
#include <unistd.h>

using Uart = SysfsPortSource::Uart;
using Attributes = QList<QPair<QString, QByteArray>>;

namespace {

// A sysfs and a /dev as the kernel lays them out, only as deep as the source
// reads them: device folders with a uevent file, subsystem and driver links
// and identifier files, tty class devices and their links in class/tty.
class SysfsTree
{
public:
    bool isValid() const { return m_root.isValid(); }
    QString sys() const { return m_root.filePath(QStringLiteral("sys")); }
    QString dev() const { return m_root.filePath(QStringLiteral("dev")); }

    // path is relative to sys(). A QVERIFY that fails in here returns from this helper only: the
    // test is marked as failed, but the caller carries on with an incomplete tree.
    void device(const QString &path,
                const QString &subsystem = QString(),
                const QString &driver = QString(),
                const Attributes &attributes = {})
    {
        const QString dir = sys() + QLatin1Char('/') + path;
        QVERIFY(QDir().mkpath(dir));
        write(dir + QStringLiteral("/uevent"), QByteArray());
        // A relative link is resolved from the folder that holds it, so it takes one "../" per
        // path component to get back to sys(). "devices/pnp0" has one slash, which gives "../../":
        // first to devices, then to sys.
        const QString up = QStringLiteral("../").repeated(path.count(QLatin1Char('/')) + 1);
        if (!subsystem.isEmpty())
            link(up + QStringLiteral("bus/") + subsystem, dir + QStringLiteral("/subsystem"));
        // The driver's target runs through the subsystem's folder, so a driver needs a subsystem
        // as well. Nothing creates bus/ in this tree; symlink() does not mind a target that does
        // not exist.
        if (!driver.isEmpty())
            link(up + QStringLiteral("bus/") + subsystem + QStringLiteral("/drivers/") + driver,
                 dir + QStringLiteral("/driver"));
        for (const auto &attribute : attributes)
            write(dir + QLatin1Char('/') + attribute.first, attribute.second);
    }

    // path ends in the tty's name, below its parent's "tty" folder or in
    // devices/virtual/tty.
    void tty(const QString &path)
    {
        device(path, QStringLiteral("tty"));
        QVERIFY(QDir().mkpath(sys() + QStringLiteral("/class/tty")));
        // The link lies in sys/class/tty, so two steps up lead to sys, from where path goes down
        // to the device folder.
        link(QStringLiteral("../../") + path, classLink(path));
    }

    // Takes away the tty but leaves its parent devices and their identifier files, as tty() with
    // the same path needs them again. The class link has to go too, since symlink() fails on a
    // name that exists.
    void removeTty(const QString &path)
    {
        QVERIFY(QFile::remove(classLink(path)));
        QVERIFY(QDir(sys() + QLatin1Char('/') + path).removeRecursively());
    }

    // Truncates, so it can also replace the identifier of a device that is already in the tree.
    static void write(const QString &path, const QByteArray &content)
    {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

private:
    // Only the last component counts: "devices/virtual/tty/tnt0" gives class/tty/tnt0. Two ttys of
    // the same name would therefore collide, whatever their parents.
    QString classLink(const QString &path) const
    {
        return sys() + QStringLiteral("/class/tty/") + QFileInfo(path).fileName();
    }
    static void link(const QString &target, const QString &name)
    {
        QVERIFY2(::symlink(QFile::encodeName(target).constData(),
                           QFile::encodeName(name).constData())
                         == 0,
                 qPrintable(name));
    }

    QTemporaryDir m_root;
};

// Each of these is built from the one before, so they must stay in this order.
const QString kXhci = QStringLiteral("devices/pci0000:00/0000:00:14.0");
const QString kUno = kXhci + QStringLiteral("/usb1/1-2");
const QString kUnoTty = kUno + QStringLiteral("/1-2:1.0/tty/ttyACM0");

// One machine with every kind of tty the source must tell apart.
void buildMachine(SysfsTree &tree)
{
    // USB: an Uno on the root hub, an FTDI adapter behind a hub, whose tty
    // sits one level deeper below its usb-serial port device.
    tree.device(QStringLiteral("devices/pci0000:00"));
    // The USB host controller is a PCI device with identifiers of its own. A search for a USB
    // tty's identifiers that climbs too far would end up with 8086.
    tree.device(kXhci,
                QStringLiteral("pci"),
                QStringLiteral("xhci_hcd"),
                {{"vendor", "0x8086\n"}, {"device", "0xa36d\n"}});
    tree.device(kXhci + QStringLiteral("/usb1"),
                QStringLiteral("usb"),
                QStringLiteral("usb"),
                {{"idVendor", "1d6b\n"}, {"idProduct", "0002\n"}});
    // The identifiers belong to the USB device folder. The interface folder below it, which is the
    // tty's direct parent, has none.
    tree.device(kUno,
                QStringLiteral("usb"),
                QStringLiteral("usb"),
                {{"idVendor", "2341\n"}, {"idProduct", "0043\n"}});
    tree.device(
            kUno + QStringLiteral("/1-2:1.0"), QStringLiteral("usb"), QStringLiteral("cdc_acm"));
    tree.tty(kUnoTty);
    const QString hub = kXhci + QStringLiteral("/usb1/1-3");
    // The hub carries identifiers too, so the adapter's tty has two candidates among its USB
    // ancestors besides the root hub. Only the nearest, 0403:6001, is right.
    tree.device(hub,
                QStringLiteral("usb"),
                QStringLiteral("usb"),
                {{"idVendor", "05e3\n"}, {"idProduct", "0608\n"}});
    tree.device(hub + QStringLiteral("/1-3.1"),
                QStringLiteral("usb"),
                QStringLiteral("usb"),
                {{"idVendor", "0403\n"}, {"idProduct", "6001\n"}});
    const QString ftdi = hub + QStringLiteral("/1-3.1/1-3.1:1.0");
    tree.device(ftdi, QStringLiteral("usb"), QStringLiteral("ftdi_sio"));
    tree.device(ftdi + QStringLiteral("/ttyUSB0"),
                QStringLiteral("usb-serial"),
                QStringLiteral("ftdi_sio"));
    tree.tty(ftdi + QStringLiteral("/ttyUSB0/tty/ttyUSB0"));

    // A PCI serial card behind a PCIe port.
    const QString bridge = QStringLiteral("devices/pci0000:00/0000:00:1c.0");
    tree.device(bridge,
                QStringLiteral("pci"),
                QStringLiteral("pcieport"),
                {{"vendor", "0x8086\n"}, {"device", "0xa110\n"}});
    // PCI identifier files have a "0x" prefix and USB ones do not, so the tree makes the source
    // parse both forms.
    tree.device(bridge + QStringLiteral("/0000:02:00.0"),
                QStringLiteral("pci"),
                QStringLiteral("serial"),
                {{"vendor", "0x1415\n"}, {"device", "0xc158\n"}});
    tree.tty(bridge + QStringLiteral("/0000:02:00.0/tty/ttyS4"));

    // The legacy 8250 platform device: one port with a UART, one placeholder.
    tree.device(QStringLiteral("devices/platform"));
    tree.device(QStringLiteral("devices/platform/serial8250"),
                QStringLiteral("platform"),
                QStringLiteral("serial8250"));
    // Both ttys have the same parent and driver, so nothing in the tree tells them apart. Only the
    // probe's answer does.
    tree.tty(QStringLiteral("devices/platform/serial8250/tty/ttyS1"));
    tree.tty(QStringLiteral("devices/platform/serial8250/tty/ttyS2"));
    // A board's UART on the platform bus, with no identifiers at all.
    tree.device(QStringLiteral("devices/platform/fe201000.serial"),
                QStringLiteral("amba"),
                QStringLiteral("uart-pl011"));
    tree.tty(QStringLiteral("devices/platform/fe201000.serial/tty/ttyAMA0"));
    // Newer kernels put a serial-base port device between a UART and its tty.
    tree.device(QStringLiteral("devices/pnp0"));
    // The driver here is "serial", not "serial8250", so ttyS0 must be listed without a question to
    // the probe, despite its ttyS name.
    tree.device(
            QStringLiteral("devices/pnp0/00:00"), QStringLiteral("pnp"), QStringLiteral("serial"));
    tree.device(QStringLiteral("devices/pnp0/00:00/00:00:0"),
                QStringLiteral("serial-base"),
                QStringLiteral("ctrl"));
    tree.device(QStringLiteral("devices/pnp0/00:00/00:00:0/00:00:0.0"),
                QStringLiteral("serial-base"),
                QStringLiteral("port"));
    tree.tty(QStringLiteral("devices/pnp0/00:00/00:00:0/00:00:0.0/tty/ttyS0"));

    // Without a parent device.
    for (const char *name : {"tty1",
                             "console",
                             "ptmx",
                             "rfcomm0",
                             "rfcomm255",
                             "rfcomm256",
                             "rfcommx",
                             "tnt0",
                             "ttyGS0"})
        tree.tty(QStringLiteral("devices/virtual/tty/") + QLatin1String(name));
}

// Plays the UARTs behind 8250 device nodes and counts the questions.
struct UartAnswers
{
    // Keyed by the node's file name, such as "ttyS1". A name that is missing here counts as
    // Absent.
    QHash<QString, Uart> answers;
    QHash<QString, int> asked;

    // The returned function keeps a pointer to this object, so the object must stay in place for
    // as long as a source may call the probe. In return, a changed answer takes effect at the next
    // question.
    SysfsPortSource::UartProbe probe()
    {
        return [this](const QString &node) {
            // Counted before the lookup, so a question about a port without an entry in answers
            // shows up too.
            ++asked[QFileInfo(node).fileName()];
            return answers.value(QFileInfo(node).fileName(), Uart::Absent);
        };
    }
};

QStringList names(const QList<PortInfo> &ports)
{
    QStringList result;
    for (const PortInfo &port : ports)
        result.append(port.portName);
    return result;
}

// The pointer leads into the list and is good only while that list lives. With a temporary list,
// as in find(source.ports(), name), it may only be tested for null within the same expression.
const PortInfo *find(const QList<PortInfo> &ports, const QString &name)
{
    const auto it = std::find_if(ports.cbegin(), ports.cend(), [&name](const PortInfo &port) {
        return port.portName == name;
    });
    return it == ports.cend() ? nullptr : &*it;
}

using EntryKey = std::tuple<QString, QString, quint16, quint16>;

// Makes two lists comparable that may differ in order. Without identifiers both numbers become 0,
// so that only names and locations count.
QList<EntryKey> keys(const QList<PortInfo> &ports, bool withIdentifiers)
{
    QList<EntryKey> result;
    for (const PortInfo &port : ports)
        result.append({port.portName,
                       port.systemLocation,
                       withIdentifiers ? port.vendorIdentifier : 0,
                       withIdentifiers ? port.productIdentifier : 0});
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace

class tst_SysfsPortSource : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void entries_data();
    void entries();
    void nothingElseInPathOrder();
    void serial8250AskedOncePerDevice();
    void replugReadsIdentifiersAfresh();
    void defaultProbeFindsNoUart();
    void noSysfs();
    void sameAsQSerialPortInfo();
    void defaultSourceOnLinux();

private:
    SysfsTree m_tree;
    UartAnswers m_uarts;
};

void tst_SysfsPortSource::initTestCase()
{
    QVERIFY(m_tree.isValid());
    buildMachine(m_tree);
    // The tests that use these shared answers expect ttyS1 in the list and ttyS2 left out.
    m_uarts.answers = {{"ttyS1", Uart::Present}, {"ttyS2", Uart::Absent}};
}

// The identifiers are int columns because the rows stream int literals; entries() converts the
// port's values to match. In rows that are not listed, the two zeros are never compared.
void tst_SysfsPortSource::entries_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");

    QTest::newRow("CDC ACM: its USB device's ids") << "ttyACM0" << true << 0x2341 << 0x0043;
    // The hub in between has 05e3:0608, so this row fails if the search goes past the adapter.
    QTest::newRow("FTDI behind a hub: the nearest USB device")
            << "ttyUSB0" << true << 0x0403 << 0x6001;
    QTest::newRow("PCI card: its PCI ids") << "ttyS4" << true << 0x1415 << 0xc158;
    QTest::newRow("8250 with a UART") << "ttyS1" << true << 0 << 0;
    QTest::newRow("8250 placeholder") << "ttyS2" << false << 0 << 0;
    QTest::newRow("8250 behind a serial-base port") << "ttyS0" << true << 0 << 0;
    QTest::newRow("platform UART") << "ttyAMA0" << true << 0 << 0;
    QTest::newRow("virtual console") << "tty1" << false << 0 << 0;
    QTest::newRow("console") << "console" << false << 0 << 0;
    QTest::newRow("ptmx") << "ptmx" << false << 0 << 0;
    // The rfcomm rows pin down the accepted numbers at both ends, 0 and 255, with 256 and a name
    // without digits just outside.
    QTest::newRow("rfcomm0") << "rfcomm0" << true << 0 << 0;
    QTest::newRow("rfcomm255") << "rfcomm255" << true << 0 << 0;
    QTest::newRow("rfcomm256: beyond Bluetooth's ports") << "rfcomm256" << false << 0 << 0;
    QTest::newRow("rfcomm without a number") << "rfcommx" << false << 0 << 0;
    QTest::newRow("tty0tty null modem") << "tnt0" << true << 0 << 0;
    QTest::newRow("USB gadget") << "ttyGS0" << true << 0 << 0;
}

void tst_SysfsPortSource::entries()
{
    QFETCH(QString, name);
    QFETCH(bool, listed);
    QFETCH(int, vendor);
    QFETCH(int, product);

    // A new source for every row, so no row depends on what an earlier one made the source
    // remember.
    const SysfsPortSource source(m_tree.sys(), m_tree.dev(), m_uarts.probe());
    const QList<PortInfo> ports = source.ports();
    const PortInfo *port = find(ports, name);
    // Checks both directions: a wanted port that is missing fails, and so does an unwanted one
    // that is listed. Without a port there is nothing more to compare.
    QCOMPARE(port != nullptr, listed);
    if (!port)
        return;
    QCOMPARE(port->systemLocation, m_tree.dev() + QLatin1Char('/') + name);
    QCOMPARE(int(port->vendorIdentifier), vendor);
    QCOMPARE(int(port->productIdentifier), product);
}

void tst_SysfsPortSource::nothingElseInPathOrder()
{
    const SysfsPortSource source(m_tree.sys(), m_tree.dev(), m_uarts.probe());
    // Sorted by the device's path in sysfs, as libudev sorts them.
    const QStringList expected = {"ttyACM0",
                                  "ttyUSB0",
                                  "ttyS4",
                                  "ttyAMA0",
                                  "ttyS1",
                                  "ttyS0",
                                  "rfcomm0",
                                  "rfcomm255",
                                  "tnt0",
                                  "ttyGS0"};
    // Comparing the whole list also proves that no other tty gets in. The order follows from the
    // paths: "pci0000:00" comes before "platform", "pnp0" and "virtual", and within platform
    // "fe201000.serial" comes before "serial8250", which puts ttyAMA0 ahead of ttyS1.
    QCOMPARE(names(source.ports()), expected);
}

void tst_SysfsPortSource::serial8250AskedOncePerDevice()
{
    // Counts of its own, since the shared m_uarts has already been asked by other tests.
    UartAnswers uarts;
    uarts.answers = {{"ttyS1", Uart::Present}, {"ttyS2", Uart::Unknown}};
    const SysfsPortSource source(m_tree.sys(), m_tree.dev(), uarts.probe());
    // ttyS1 stays at one question through all three passes because a Present is remembered by the
    // source, while ttyS2 goes 1, 2, 3.
    for (int pass = 1; pass <= 3; ++pass) {
        const QList<PortInfo> ports = source.ports();
        QVERIFY(find(ports, QStringLiteral("ttyS1")));
        QVERIFY(!find(ports, QStringLiteral("ttyS2")));
        QCOMPARE(uarts.asked.value(QStringLiteral("ttyS1")), 1);
        // No lasting answer yet (say no permission): asked again every pass.
        QCOMPARE(uarts.asked.value(QStringLiteral("ttyS2")), pass);
    }
    // Only ports of the serial8250 driver are asked about.
    QCOMPARE(uarts.asked.size(), 2);

    // Once the answer is final, the first ports() asks and the second relies on what it learned:
    // three questions from the loop and one more make 4.
    uarts.answers[QStringLiteral("ttyS2")] = Uart::Present;
    QVERIFY(find(source.ports(), QStringLiteral("ttyS2")));
    QVERIFY(find(source.ports(), QStringLiteral("ttyS2")));
    QCOMPARE(uarts.asked.value(QStringLiteral("ttyS2")), 4);
}

void tst_SysfsPortSource::replugReadsIdentifiersAfresh()
{
    // The same source is used before and after the replug, as only then could identifiers it had
    // remembered show up as stale.
    const SysfsPortSource source(m_tree.sys(), m_tree.dev(), m_uarts.probe());
    QCOMPARE(source.ports().size(), 10);

    m_tree.removeTty(kUnoTty);
    // This also lets the source see one pass without the tty before it comes back under the same
    // path.
    QVERIFY(!find(source.ports(), QStringLiteral("ttyACM0")));
    QCOMPARE(source.ports().size(), 9);

    // Another board in the same socket gets the same sysfs path.
    SysfsTree::write(m_tree.sys() + QLatin1Char('/') + kUno + QStringLiteral("/idProduct"),
                     "8036\n");
    // Only the tty is made anew. The device folder stayed, now with product 8036 in it.
    m_tree.tty(kUnoTty);
    const QList<PortInfo> ports = source.ports();
    const PortInfo *leonardo = find(ports, QStringLiteral("ttyACM0"));
    QVERIFY(leonardo);
    QCOMPARE(leonardo->vendorIdentifier, quint16(0x2341));
    QCOMPARE(leonardo->productIdentifier, quint16(0x8036));

    // Gives the shared tree back the Uno's product identifier, as buildMachine wrote it.
    SysfsTree::write(m_tree.sys() + QLatin1Char('/') + kUno + QStringLiteral("/idProduct"),
                     "0043\n");
}

void tst_SysfsPortSource::defaultProbeFindsNoUart()
{
    // buildMachine makes no dev folder, so this test creates it. A plain file and a name that does
    // not exist must both give Absent, not Unknown.
    const QString file = m_tree.dev() + QStringLiteral("/ttyS9");
    QVERIFY(QDir().mkpath(m_tree.dev()));
    SysfsTree::write(file, "not a device");
    QCOMPARE(SysfsPortSource::probeUart(file), Uart::Absent);
    QCOMPARE(SysfsPortSource::probeUart(m_tree.dev() + QStringLiteral("/ttyS10")), Uart::Absent);

    int master = -1;
    int slave = -1;
    char name[256];
    // A pseudo-terminal is a real tty that opens without trouble but has no UART behind it. Both
    // ends stay open until the probe has looked at it.
    QCOMPARE(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    QCOMPARE(SysfsPortSource::probeUart(QString::fromLocal8Bit(name)), Uart::Absent);
    ::close(slave);
    ::close(master);

    // Through the source: an 8250 port whose node is no UART is left out.
    const SysfsPortSource source(m_tree.sys(), m_tree.dev());
    // No probe is passed, so the built-in one looks for the nodes in the fake dev folder. ttyS1 is
    // now left out too, although the shared answers call it Present.
    const QList<PortInfo> ports = source.ports();
    QVERIFY(!find(ports, QStringLiteral("ttyS1")));
    QVERIFY(!find(ports, QStringLiteral("ttyS2")));
    // ttyACM0 has no node in that folder either and is still listed: the node matters only for the
    // 8250 ports.
    QVERIFY(find(ports, QStringLiteral("ttyACM0")));
}

void tst_SysfsPortSource::noSysfs()
{
    const SysfsPortSource source(m_tree.sys() + QStringLiteral("/missing"), m_tree.dev());
    QVERIFY(!source.isAvailable());
    QVERIFY(source.ports().isEmpty());
    // The same folder without "/missing" is available, so the result above comes from the missing
    // path alone.
    QVERIFY(SysfsPortSource(m_tree.sys(), m_tree.dev()).isAvailable());
}

void tst_SysfsPortSource::sameAsQSerialPortInfo()
{
    // Without arguments the source reads the running system, so what is compared here depends on
    // the machine.
    const SysfsPortSource sysfs;
    if (!sysfs.isAvailable())
        QSKIP("this machine has no readable sysfs");
    const QList<PortInfo> ours = sysfs.ports();
    const QList<PortInfo> qt = SystemPortSource().ports();
    qInfo().noquote() << "ports here:" << names(ours).join(QLatin1Char(' '));

    // Qt takes the identifiers from udev's database; without a running udev
    // there is none and Qt reports none, while sysfs still has them.
    if (QFileInfo(QStringLiteral("/run/udev/data")).isDir()) {
        QCOMPARE(keys(ours, true), keys(qt, true));
    } else {
        QCOMPARE(keys(ours, false), keys(qt, false));
        // Equal lists with and without identifiers mean that each identifier Qt reported was 0,
        // which confirms the reason for leaving them out above.
        QCOMPARE(keys(qt, true), keys(qt, false));
    }
}

void tst_SysfsPortSource::defaultSourceOnLinux()
{
    // Drops any source set earlier, so that instance() has to choose one itself.
    PortSource::setInstance(nullptr);
    const auto source = PortSource::instance();
    QVERIFY(source);
    if (SysfsPortSource().isAvailable())
        QVERIFY(dynamic_cast<const SysfsPortSource *>(source.get()));
    else
        QVERIFY(dynamic_cast<const SystemPortSource *>(source.get()));
}

QTEST_GUILESS_MAIN(tst_SysfsPortSource)
#include "tst_sysfsportsource.moc"
