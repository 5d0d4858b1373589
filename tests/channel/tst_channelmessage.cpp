/*
 * Checks the channel's JSON messages in both directions: a page's text is either taken as an
 * object or refused, and serialData() must write the very bytes that serialize() writes for the
 * equal QJsonObject. Qt Test runs a test once per row of the function that has its name plus
 * _data, and QFETCH reads that row's columns by name.
 */
#include "channelmessage.h"

#include <QJsonObject>
#include <QtTest>

#include <limits>

class tst_ChannelMessage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void serialDataMatchesTheJsonWriter_data();
    void serialDataMatchesTheJsonWriter();
};

void tst_ChannelMessage::serialDataMatchesTheJsonWriter_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("id");

    QByteArray everyByte;
    for (int value = 0; value < 256; ++value)
        everyByte.append(char(value));
    // The array starts with undefined contents, so the loop has to write every byte. The largest
    // product, 65535 * 7919 = 518971665, still fits an int.
    QByteArray large(64 * 1024, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = char((i * 7919) >> 3);

    QTest::newRow("empty") << QByteArray() << 0;
    // The length is given because the zero byte would otherwise end the string and leave this row
    // empty.
    QTest::newRow("one byte") << QByteArray("\0", 1) << 1;
    QTest::newRow("three bytes, no padding") << QByteArray("abc") << 42;
    // Encodes to "//4=", so the row covers slashes as well as padding: both writers must treat a
    // slash inside a JSON string alike.
    QTest::newRow("two bytes, padded") << QByteArray("\xff\xfe") << -1;
    QTest::newRow("every byte value") << everyByte << 123456789;
    QTest::newRow("64 KiB") << large << std::numeric_limits<int>::max();
    QTest::newRow("smallest id") << QByteArray("x") << std::numeric_limits<int>::min();
    QTest::newRow("negative id") << QByteArray("/+/+") << -77;
}

void tst_ChannelMessage::serialDataMatchesTheJsonWriter()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, id);
    const QJsonObject object{{"funcKey", "serialData"},
                             {"message", QString::fromLatin1(bytes.toBase64())},
                             {"id", id}};
    const QByteArray expected = ChannelMessage::serialize(object);
    const QByteArray direct = ChannelMessage::serialData(bytes, id);
    QCOMPARE(direct, expected);
}

void tst_ChannelMessage::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("taken");

    QTest::newRow("a message") << R"({"funcKey": "openSerial", "port": "ttyACM0", "id": 1})"
                               << true;
    QTest::newRow("brackets inside strings only")
            << R"({"funcKey": "serialWrite", "message": "[{\"a\": 1}]"})" << true;
    // The key b stands twice in the text, but in two different objects, so it is no repeat.
    QTest::newRow("nested, every key once")
            << R"({"funcKey": "x", "a": {"b": [1, {"c": 2}]}, "b": [[]]})" << true;
    QTest::newRow("a scalar given twice") << R"({"funcKey": "x", "a": 1, "a": 2})" << true;
    // Qt 5 would leak the first value of each of these.
    QTest::newRow("an object given twice") << R"({"funcKey": "x", "a": {"b": 1}, "a": 2})" << false;
    QTest::newRow("an array given twice") << R"({"funcKey": "x", "a": [1], "a": [2]})" << false;
    QTest::newRow("repeated deep inside")
            << R"({"funcKey": "x", "a": [{"b": {"c": 1}, "b": 0}]})" << false;
    QTest::newRow("not JSON, nested") << R"({"funcKey": "x", "a": [1,})" << false;
    QTest::newRow("not JSON") << R"({"funcKey": )" << false;
    QTest::newRow("no funcKey") << R"({"a": [1]})" << false;
}

void tst_ChannelMessage::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, taken);
    const std::optional<QJsonObject> object = ChannelMessage::parse(text);
    QCOMPARE(object.has_value(), taken);
    // A failed QCOMPARE returns from the test, so the optional is read only once it is known to
    // hold an object.
    if (taken)
        QCOMPARE(object->value("funcKey").toString().isEmpty(), false);
}

QTEST_GUILESS_MAIN(tst_ChannelMessage)
#include "tst_channelmessage.moc"
