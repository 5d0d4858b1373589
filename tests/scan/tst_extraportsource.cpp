/*
 * Tests the extra ports that a user names in an environment variable, from the text to the port
 * list. Data rows check which entries ExtraPortSource::parse() accepts and the message it gives
 * for each one it leaves out. The later tests open a real pseudo-terminal and look for it in
 * ports(), first behind a scripted machine source and then through the default PortSource
 * instance, which reads the variable itself. That last test changes the environment and the shared
 * instance, and puts both back.
 */
#include "extraportsource.h"
#include "scriptedportsource.h"

#include <QFileInfo>
#include <QtTest>

#include <memory>

#include <pty.h>
#include <unistd.h>

namespace {

using Ports = QList<PortInfo>;

// Turns each port into "name|path|vendor:product" so that lists compare as text. Identifiers come
// out as four lower-case digits: 0x1A86 and 0x7523 read "1a86:7523".
QStringList describe(const Ports &ports)
{
    QStringList lines;
    for (const PortInfo &port : ports)
        lines.append(QStringLiteral("%1|%2|%3:%4")
                             .arg(port.portName, port.systemLocation)
                             .arg(port.vendorIdentifier, 4, 16, QLatin1Char('0'))
                             .arg(port.productIdentifier, 4, 16, QLatin1Char('0')));
    return lines;
}

// A pseudo-terminal whose slave path exists until close().
struct Pty
{
    // -1 marks an end that is not open; close() relies on it, since 0 is a valid descriptor.
    int master = -1;
    int slave = -1;
    QString path;
    Pty()
    {
        char name[256] = {};
        // On failure path stays empty, which the tests check before they use the terminal.
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0)
            path = QString::fromLocal8Bit(name);
    }
    ~Pty() { close(); }
    void close()
    {
        // Each descriptor is set back to -1, so the destructor may call this again after a test
        // has closed the terminal early.
        for (int *fd : {&slave, &master}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
};

} // namespace

class tst_ExtraPortSource : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void listedWhileTheDeviceExists();
    void defaultSourceReadsTheEnvironment();
};

void tst_ExtraPortSource::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QStringList>("errors");

    const QString prefix = QStringLiteral("BOARDLINK_EXTRA_PORTS: entry ");
    // The full path serves as both port name and location.
    QTest::newRow("an Uno") << "/dev/pts/7=2341:0043"
                            << QStringList{"/dev/pts/7|/dev/pts/7|2341:0043"} << QStringList();
    QTest::newRow("no identifiers")
            << "/dev/ttyX" << QStringList{"/dev/ttyX|/dev/ttyX|0000:0000"} << QStringList();
    // Semicolons separate entries. Empty ones are skipped without an error, and spaces around the
    // path and the identifiers are dropped.
    QTest::newRow("several, blanks and spaces")
            << " /dev/a = 0d28:0204 ;; /dev/b ;"
            << QStringList{"/dev/a|/dev/a|0d28:0204", "/dev/b|/dev/b|0000:0000"} << QStringList();
    // A bad entry costs only itself: the one after it is still listed. The message quotes the
    // entry as written, and upper-case digits are accepted.
    QTest::newRow("relative path beside a good one")
            << "ttyACM0=2341:0043;/dev/c=1A86:7523" << QStringList{"/dev/c|/dev/c|1a86:7523"}
            << QStringList{prefix + "\"ttyACM0=2341:0043\" left out: not an absolute device path"};
    QTest::newRow("one identifier")
            << "/dev/d=2341" << QStringList()
            << QStringList{
                       prefix
                       + "\"/dev/d=2341\" left out: the identifiers are not hexadecimal VID:PID"};
    QTest::newRow("identifier not hexadecimal")
            << "/dev/d=zz:1" << QStringList()
            << QStringList{
                       prefix
                       + "\"/dev/d=zz:1\" left out: the identifiers are not hexadecimal VID:PID"};
    // 0x12345 does not fit in 16 bits and is refused, not cut down to 0x2345.
    QTest::newRow("identifier over 16 bits")
            << "/dev/d=12345:1" << QStringList()
            << QStringList{prefix
                           + "\"/dev/d=12345:1\" left out: the identifiers are not hexadecimal "
                             "VID:PID"};
    QTest::newRow("a dash splits the list entry")
            << "/dev/my-port" << QStringList()
            << QStringList{prefix
                           + "\"/dev/my-port\" left out: a '-' in the path would cut its name in "
                             "the port list"};
    // 45 bytes plus "-Uno" fill the 49-byte entry; one more would be cut.
    const QString fits = QStringLiteral("/") + QString(44, QLatin1Char('p'));
    QTest::newRow("longest path with a label")
            << fits + "=2341:0043" << QStringList{fits + "|" + fits + "|2341:0043"}
            << QStringList();
    // 46 bytes of path plus "-Uno" would make 50, one over the limit; the entry is refused instead
    // of losing part of its label.
    QTest::newRow("path too long for the entry")
            << fits + "p=2341:0043" << QStringList()
            << QStringList{prefix + "\"" + fits
                           + "p=2341:0043\" left out: the path is too long for a port list entry"};
}

void tst_ExtraPortSource::parse()
{
    QFETCH(QString, text);
    QFETCH(QStringList, ports);
    QFETCH(QStringList, errors);
    QStringList found;
    // parse() fills found while this line runs, so the errors can only be compared after it.
    QCOMPARE(describe(ExtraPortSource::parse(text, &found)), ports);
    QCOMPARE(found, errors);
}

void tst_ExtraPortSource::listedWhileTheDeviceExists()
{
    // A file that is no device. Not one made under the temporary folder: an
    // entry may not hold a '-', which that folder's path may.
    const QString plain = QStringLiteral("/proc/self/status");
    QVERIFY(QFileInfo(plain).isFile());
    Pty pty;
    QVERIFY(!pty.path.isEmpty());

    PortInfo machine;
    machine.portName = QStringLiteral("ttyUSB0");
    machine.systemLocation = QStringLiteral("/dev/ttyUSB0");
    QStringList errors;
    // parse() judges only the text. The plain file passes here without an error, as the next check
    // shows, and is left out later by ports().
    const Ports extra
            = ExtraPortSource::parse(pty.path + QStringLiteral("=2341:0043;") + plain, &errors);
    QCOMPARE(errors, QStringList());
    ExtraPortSource source(std::make_shared<ScriptedPortSource>(Ports{machine}), extra);

    // The machine's ports first; a plain file is no device.
    QCOMPARE(describe(source.ports()),
             (QStringList{"ttyUSB0|/dev/ttyUSB0|0000:0000",
                          pty.path + "|" + pty.path + "|2341:0043"}));
    pty.close();
    // The same source object must drop the terminal once it is closed, so ports() has to look at
    // the device on each call and not keep an earlier answer.
    QTRY_COMPARE(describe(source.ports()), QStringList{"ttyUSB0|/dev/ttyUSB0|0000:0000"});
}

void tst_ExtraPortSource::defaultSourceReadsTheEnvironment()
{
    Pty pty;
    QVERIFY(!pty.path.isEmpty());
    // One good entry and one with a single identifier, so that both the port and the warning can
    // be seen.
    qputenv(ExtraPortSource::kVariable,
            (pty.path + QStringLiteral("=2341:0043;/dev/x=1")).toLocal8Bit());
    // Drops any instance made earlier, so that the default source is made with the variable
    // already set.
    PortSource::setInstance(nullptr);
    // The message has to be announced before the source reads the variable. The test also fails if
    // the warning never comes.
    QTest::ignoreMessage(QtWarningMsg,
                         "BOARDLINK_EXTRA_PORTS: entry \"/dev/x=1\" left out: the identifiers are "
                         "not hexadecimal VID:PID");
    const Ports ports = PortSource::instance()->ports();
    qunsetenv(ExtraPortSource::kVariable);
    // The instance made above still knows the terminal, so it goes along with the variable.
    PortSource::setInstance(nullptr);
    // The machine's own ports are in the list as well and differ from one machine to the next, so
    // the test only asks whether the terminal is among them.
    QVERIFY2(describe(ports).contains(pty.path + "|" + pty.path + "|2341:0043"),
             qPrintable(describe(ports).join(QLatin1Char(' '))));
}

QTEST_GUILESS_MAIN(tst_ExtraPortSource)
#include "tst_extraportsource.moc"
