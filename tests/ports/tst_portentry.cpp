/*
 * Checks the text form of a port list entry, a port name optionally followed by a dash and a board
 * label, and the board table that the labels come from. Entries are taken apart with
 * PortEntry::parse() and built with PortEntry::of(), and a built entry is parsed again to see that
 * its label survives the round trip. Two further tests walk UsbBoards::all(), once for repeated
 * pairs or labels and once against the packaged udev rule. The tests share no state and need no
 * order.
 */
#include "portentry.h"
#include "usbboards.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

class tst_PortEntry : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void labelComesFromTheIdentifiers_data();
    void labelComesFromTheIdentifiers();
    void tableHasEachPairOnce();
    void udevRuleListsTheLabelledBoards();
};

void tst_PortEntry::parse_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("boardName"); // what a page is given
    QTest::addColumn<uint>("vendor");
    QTest::addColumn<uint>("product");
    // An entry carries no identifiers, so parse() has to find 0x2341:0x0043 from the label "Uno"
    // alone.
    QTest::newRow("labelled") << "ttyACM0-Uno"
                              << "ttyACM0"
                              << "Uno"
                              << "Uno" << 0x2341u << 0x0043u;
    // The split is at the first dash: "ttyACM1" is the name and the rest, with its own dash, the
    // label. boardName() then drops "-bootloader", while the identifiers stay those of the
    // bootloader, 0x2341:0x0036.
    QTest::newRow("label with a dash") << "ttyACM1-Leonardo-bootloader"
                                       << "ttyACM1"
                                       << "Leonardo-bootloader"
                                       << "Leonardo" << 0x2341u << 0x0036u;
    QTest::newRow("bare name") << "ttyS0"
                               << "ttyS0"
                               << ""
                               << "" << 0u << 0u;
    QTest::newRow("label cut to nothing") << "COM3-"
                                          << "COM3"
                                          << ""
                                          << "" << 0u << 0u;
    // "Leonardo-boot" is no whole label, so both identifiers stay 0, yet boardName() still yields
    // "Leonardo".
    QTest::newRow("label cut short") << "ttyUSB0-Leonardo-boot"
                                     << "ttyUSB0"
                                     << "Leonardo-boot"
                                     << "Leonardo" << 0u << 0u;
    QTest::newRow("empty") << ""
                           << ""
                           << ""
                           << "" << 0u << 0u;
}

void tst_PortEntry::parse()
{
    QFETCH(QString, entry);
    QFETCH(QString, name);
    QFETCH(QString, label);
    QFETCH(QString, boardName);
    QFETCH(uint, vendor);
    QFETCH(uint, product);
    const PortEntry parsed = PortEntry::parse(entry);
    QCOMPARE(parsed.name, name);
    QCOMPARE(parsed.label, label);
    QCOMPARE(parsed.boardName(), boardName);
    QCOMPARE(uint(parsed.vendor), vendor);
    QCOMPARE(uint(parsed.product), product);
    // A dash with nothing after it is lost in parsing: "COM3-" becomes "COM3" with an empty label
    // and cannot be written back as it was. The other rows, the empty entry included, must come
    // back unchanged.
    if (!label.isEmpty() || !entry.endsWith('-'))
        QCOMPARE(parsed.toString(), entry);
}

void tst_PortEntry::labelComesFromTheIdentifiers_data()
{
    QTest::addColumn<uint>("vendor");
    QTest::addColumn<uint>("product");
    QTest::addColumn<QString>("entry");
    QTest::newRow("micro:bit") << 0x0D28u << 0x0204u << "ttyACM0-Microbit";
    QTest::newRow("CH340") << 0x1A86u << 0x7523u << "ttyACM0-CH340";
    QTest::newRow("Leonardo") << 0x2341u << 0x8036u << "ttyACM0-Leonardo";
    QTest::newRow("FT232") << 0x0403u << 0x6001u << "ttyACM0-FT232";
    QTest::newRow("mPython") << 0x10C4u << 0xEA60u << "ttyACM0-mPython";
    // Without a label the entry is just the port name, whether or not the pair is known.
    QTest::newRow("known, unlabelled") << 0x2341u << 0x0042u << "ttyACM0";
    QTest::newRow("unknown") << 0x1234u << 0x5678u << "ttyACM0";
    QTest::newRow("no identifiers") << 0u << 0u << "ttyACM0";
}

void tst_PortEntry::labelComesFromTheIdentifiers()
{
    QFETCH(uint, vendor);
    QFETCH(uint, product);
    QFETCH(QString, entry);
    const PortEntry port = PortEntry::of("ttyACM0", quint16(vendor), quint16(product));
    QCOMPARE(port.toString(), entry);
    // A cut label would not lead back to its identifiers, as the "label cut short" row shows, so
    // the round trip below needs an entry that fits whole.
    QVERIFY(port.fitsWhole());
    const PortEntry back = PortEntry::parse(entry);
    QCOMPARE(back.label, port.label);
    // A bare name says nothing of the identifiers: 0x2341:0x0042 gives "ttyACM0", which parses to
    // 0:0. Only labelled entries can be compared, as one number such as 0x0D280204.
    if (!port.label.isEmpty())
        QCOMPARE(uint(back.vendor) << 16 | back.product, vendor << 16 | product);
}

void tst_PortEntry::tableHasEachPairOnce()
{
    QSet<quint32> pairs;
    QSet<QString> labels;
    for (const UsbBoard &board : UsbBoards::all()) {
        // The vendor is widened before the shift, so its top bit cannot run into the sign of an
        // int; 0x2341 and 0x0043 give 0x23410043.
        const quint32 pair = quint32(board.vendor) << 16 | board.product;
        QVERIFY2(!pairs.contains(pair), qPrintable(QString::number(pair, 16)));
        pairs.insert(pair);
        // Many boards may have a null label, but a label that is present must be unique, since
        // parse() goes from the label back to one pair.
        if (board.label) {
            QVERIFY2(!labels.contains(board.label), board.label);
            labels.insert(board.label);
        }
    }
}

void tst_PortEntry::udevRuleListsTheLabelledBoards()
{
    QFile file(QStringLiteral(PACKAGED_UDEV_RULE));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QString rule = QString::fromUtf8(file.readAll());
    // MultilineOption lets ^ and $ match at each line, so lines of another form are passed over.
    // Identifiers must be four lower-case digits; a rule line in upper case would count as
    // missing.
    const QRegularExpression line(
            QString::fromLatin1("^ATTRS\\{idVendor\\}==\"([0-9a-f]{4})\", "
                                "ATTRS\\{idProduct\\}==\"([0-9a-f]{4})\", TAG\\+=\"uaccess\"$"),
            QRegularExpression::MultilineOption);
    QStringList listed;
    for (auto it = line.globalMatch(rule); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        listed.append(match.captured(1) + ':' + match.captured(2));
    }
    QStringList labelled;
    for (const UsbBoard &board : UsbBoards::all()) {
        // Padding to four digits matches the form in the rule: 0x43 is written "0043".
        if (board.label)
            labelled.append(QStringLiteral("%1:%2")
                                    .arg(board.vendor, 4, 16, QLatin1Char('0'))
                                    .arg(board.product, 4, 16, QLatin1Char('0')));
    }
    // The lists are compared in order, so a newly labelled board needs its rule line at the same
    // position as in the table, and a rule line without a labelled board fails too.
    QCOMPARE(listed, labelled);
}

QTEST_GUILESS_MAIN(tst_PortEntry)
#include "tst_portentry.moc"
