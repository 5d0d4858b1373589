/*
 * Decodes a range of Base64 texts, clean and damaged, with Base64::decode() and
 * QByteArray::fromBase64(), and demands equal results. No expected bytes are written down, so a
 * row needs only its text.
 */
#include "base64.h"

#include <QRandomGenerator>
#include <QtTest>

// The fast decoder against Qt's own, which defines what a page's Base64 means.
class tst_Base64 : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decodesAsQtDoes_data()
    {
        QTest::addColumn<QByteArray>("text");
        // The fixed seed gives the same bytes and the same noise in every run, so a failure can be
        // repeated.
        QRandomGenerator generator(64);
        QByteArray bytes(70000, Qt::Uninitialized);
        // 70000 / 4 = 17500 whole words, so no byte stays undefined.
        generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        const QByteArray plain = bytes.toBase64();
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("long, plain") << plain;
        QTest::newRow("one byte, padded") << QByteArray("QQ==");
        QTest::newRow("two bytes, unpadded") << QByteArray("QUI");
        QTest::newRow("url alphabet") << bytes.toBase64(QByteArray::Base64UrlEncoding);
        QTest::newRow("padding in the middle") << QByteArray("QQ==QUI=QUJD");
        QTest::newRow("line breaks and spaces") << QByteArray("QUJD\nREVG R0hJ\r\nSktM");
        QTest::newRow("characters outside the alphabet") << QByteArray("Q\x01U*J\xff"
                                                                       "D-R_E~V");
        QTest::newRow("a lone character") << QByteArray("Q");
        QByteArray noisy = plain.left(4000);
        // Each insertion lengthens the text by one, so the size is read anew. Steps of 1 to 9
        // average 5, and the index still reaches the end.
        for (int i = 0; i < noisy.size(); i += 1 + int(generator.bounded(9)))
            noisy.insert(i, char(generator.bounded(256)));
        QTest::newRow("random noise in long text") << noisy;
    }
    void decodesAsQtDoes()
    {
        QFETCH(QByteArray, text);
        QCOMPARE(Base64::decode(text), QByteArray::fromBase64(text));
    }
};

QTEST_GUILESS_MAIN(tst_Base64)
#include "tst_base64.moc"
