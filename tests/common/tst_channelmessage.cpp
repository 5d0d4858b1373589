/*
 * Compares the two ways of writing a serialData message: serialData() straight from bytes and id,
 * and serialize() from a QJsonObject built with the same values. The rows vary the payload's
 * length, its bytes and the id, and the outputs must agree byte for byte.
 */
#include "channelmessage.h"

#include <QJsonObject>
#include <QtTest>

#include <limits>

class tst_ChannelMessage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void serialDataMatchesTheJsonWriter_data();
    void serialDataMatchesTheJsonWriter();
};

void tst_ChannelMessage::serialDataMatchesTheJsonWriter_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("id");

    QByteArray everyByte;
    // Covers all 256 values, zero included. As 256 = 85 * 3 + 1, the encoded text ends in two
    // padding characters.
    for (int value = 0; value < 256; ++value)
        everyByte.append(char(value));
    QByteArray large(64 * 1024, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = char((i * 7919) >> 3);

    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("one byte") << QByteArray("\0", 1) << 1;
    QTest::newRow("three bytes, no padding") << QByteArray("abc") << 42;
    QTest::newRow("two bytes, padded") << QByteArray("\xff\xfe") << -1;
    QTest::newRow("every byte value") << everyByte << 123456789;
    // The limits of int give the longest ids to write, ten digits here and a minus sign more in
    // the next row.
    QTest::newRow("64 KiB") << large << std::numeric_limits<int>::max();
    QTest::newRow("smallest id") << QByteArray("x") << std::numeric_limits<int>::min();
    QTest::newRow("negative id") << QByteArray("/+/+") << -77;
}

void tst_ChannelMessage::serialDataMatchesTheJsonWriter()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, id);
    // The key order here doesn't set the order in the output: QJsonObject keeps its keys sorted,
    // and serialData() has to match that.
    const QJsonObject object{{"funcKey", "serialData"},
                             {"message", QString::fromLatin1(bytes.toBase64())},
                             {"id", id}};
    const QByteArray expected = ChannelMessage::serialize(object);
    const QByteArray direct = ChannelMessage::serialData(bytes, id);
    QCOMPARE(direct, expected);
}

QTEST_GUILESS_MAIN(tst_ChannelMessage)
#include "tst_channelmessage.moc"
