/*
 * Checks which Origin values OriginPolicy lets in, one table row for each case. Each row builds a
 * new policy from its list of extra origins and asks isAllowed() once, so rows share no state and
 * their order does not matter.
 */
#include "originpolicy.h"

#include <QtTest>

class tst_OriginPolicy : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void isAllowed_data();
    void isAllowed();
};

void tst_OriginPolicy::isAllowed_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("allowed");

    const QStringList none;
    // A null QString stands for a client that sent no Origin header; the rows with "" are a header
    // that came but was empty, and get the opposite answer.
    QTest::newRow("no origin: native client") << none << QString() << true;
    QTest::newRow("http localhost") << none << "http://localhost" << true;
    QTest::newRow("http localhost port") << none << "http://localhost:3000" << true;
    QTest::newRow("https 127.0.0.1 port") << none << "https://127.0.0.1:8443" << true;
    QTest::newRow("http [::1] port") << none << "http://[::1]:8080" << true;
    QTest::newRow("foreign site") << none << "http://evil.example" << false;
    // The host must match as a whole: a test for "starts with" or "ends with" localhost would let
    // in this row or the next.
    QTest::newRow("suffix trick") << none << "http://localhost.evil.example" << false;
    QTest::newRow("prefix trick") << none << "http://evil-localhost" << false;
    // In a URL the part before the @ is user info, so the host here is evil.example.
    QTest::newRow("user info trick") << none << "http://localhost@evil.example" << false;
    QTest::newRow("path is not an origin") << none << "http://localhost/page" << false;
    QTest::newRow("null origin") << none << "null" << false;
    QTest::newRow("file scheme") << none << "file://localhost" << false;
    QTest::newRow("ws scheme") << none << "ws://localhost" << false;
    QTest::newRow("other loopback address") << none << "http://127.0.0.2" << false;
    QTest::newRow("trailing slash") << none << "http://localhost/" << false;
    QTest::newRow("empty origin header: no browser's") << none << "" << false;
    QTest::newRow("origin header of spaces") << none << "   " << false;

    const QStringList ide{"https://ide.example:8443"};
    QTest::newRow("listed exactly") << ide << "https://ide.example:8443" << true;
    // A listed origin is compared with its scheme and port, so leaving out 8443 makes it another
    // origin.
    QTest::newRow("listed, other port") << ide << "https://ide.example" << false;
    QTest::newRow("listed, other scheme") << ide << "http://ide.example:8443" << false;
    QTest::newRow("listed, prefix") << ide << "https://ide.example:84430" << false;
    // The list adds to the loopback origins and does not replace them.
    QTest::newRow("listed, still loopback") << ide << "http://localhost" << true;
    QTest::newRow("listed, empty origin") << ide << "" << false;

    const QStringList any{"*"};
    QTest::newRow("star: foreign") << any << "http://evil.example" << true;
    QTest::newRow("star: null") << any << "null" << true;
    QTest::newRow("star: empty origin") << any << "" << true;
}

void tst_OriginPolicy::isAllowed()
{
    QFETCH(QStringList, extra);
    QFETCH(QString, origin);
    QFETCH(bool, allowed);
    QCOMPARE(OriginPolicy(extra).isAllowed(origin), allowed);
}

QTEST_APPLESS_MAIN(tst_OriginPolicy)
#include "tst_originpolicy.moc"
