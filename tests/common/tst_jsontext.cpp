#include "jsontext.h"

#include <QtTest>

// JSON from pages: refused before Qt reads it when it would leak or when it
// is nested past what is ever read, with the reason.
class tst_JsonText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void nesting_data();
    void nesting();

private:
    static QByteArray nested(int levels, const QByteArray &open, const QByteArray &close);
};

QByteArray tst_JsonText::nested(int levels, const QByteArray &open, const QByteArray &close)
{
    return open.repeated(levels) + "0" + close.repeated(levels);
}

void tst_JsonText::nesting_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error"); // empty: taken

    const QString tooDeep = QStringLiteral("nested deeper than 1024 levels");
    QTest::newRow("objects, as deep as taken") << nested(1024, "{\"a\":", "}") << QString();
    QTest::newRow("arrays, as deep as taken") << nested(1024, "[", "]") << QString();
    QTest::newRow("objects, one level more") << nested(1025, "{\"a\":", "}") << tooDeep;
    QTest::newRow("arrays, one level more") << nested(1025, "[", "]") << tooDeep;
    QTest::newRow("both, one level more") << nested(513, "{\"a\":[", "]}") << tooDeep;
    // A message at the channels' size limit that is nothing but openings:
    // refused at the first level too many, not after walking all of them.
    const QByteArray openings = QByteArray("{\"a\":").repeated(16 * 1024 * 1024 / 5);
    QTest::newRow("16 MiB of openings") << openings << tooDeep;
    QTest::newRow("a repeated key inside, within depth")
            << QByteArray(R"({"a": {"b": 1}, "a": 2})")
            << QStringLiteral("the key \"a\" is given twice in one object");
}

void tst_JsonText::nesting()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QString reason;
    const std::optional<QJsonDocument> document = JsonText::parse(text, &reason);
    QCOMPARE(document.has_value(), error.isEmpty());
    QCOMPARE(reason, error);
}

QTEST_GUILESS_MAIN(tst_JsonText)
#include "tst_jsontext.moc"
