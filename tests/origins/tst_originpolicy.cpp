/*
 * Table-driven tests for OriginPolicy, in two pairs of slots. The first pair checks which Origin
 * values isAllowed() passes for a given list of extra entries. The second checks how typed text is
 * brought to its normal form, how trustOf() classifies it, and that both agree with what an empty
 * policy lets through. Qt Test hands the rows of a _data() slot one by one to the slot of the same
 * name, so column names and types must match its QFETCH lines. No state passes between rows.
 */
#include "originpolicy.h"

#include <QtTest>

class tst_OriginPolicy : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void isAllowed_data();
    void isAllowed();
    void originKinds_data();
    void originKinds();
};

// QTest::addColumn() and QFETCH carry values through the meta-type system, which has to know the
// enum before the first use below.
Q_DECLARE_METATYPE(OriginPolicy::Trust)

void tst_OriginPolicy::isAllowed_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("allowed");

    const QStringList none;
    // A null QString stands for a request without an Origin header and passes. The row with ""
    // further down is a header that is present but empty, and is refused, so the policy must tell
    // null from empty.
    QTest::newRow("no origin: native client") << none << QString() << true;
    QTest::newRow("http localhost") << none << "http://localhost" << true;
    QTest::newRow("http localhost port") << none << "http://localhost:3000" << true;
    QTest::newRow("https 127.0.0.1 port") << none << "https://127.0.0.1:8443" << true;
    QTest::newRow("http [::1] port") << none << "http://[::1]:8080" << true;
    QTest::newRow("foreign site") << none << "http://evil.example" << false;
    // The host has to match as a whole. In these rows "localhost" is only the start of a name, the
    // end of one, or user info before the @, where the real host follows it.
    QTest::newRow("suffix trick") << none << "http://localhost.evil.example" << false;
    QTest::newRow("prefix trick") << none << "http://evil-localhost" << false;
    QTest::newRow("user info trick") << none << "http://localhost@evil.example" << false;
    QTest::newRow("path is not an origin") << none << "http://localhost/page" << false;
    QTest::newRow("null origin") << none << "null" << false;
    QTest::newRow("file scheme") << none << "file://localhost" << false;
    QTest::newRow("ws scheme") << none << "ws://localhost" << false;
    QTest::newRow("other loopback address") << none << "http://127.0.0.2" << false;
    QTest::newRow("trailing slash") << none << "http://localhost/" << false;
    QTest::newRow("empty origin header: no browser's") << none << "" << false;
    QTest::newRow("origin header of spaces") << none << "   " << false;

    // An entry matches as a whole string of scheme, host and port; leaving out the port does not
    // make it a wildcard.
    const QStringList ide{"https://ide.example:8443"};
    QTest::newRow("listed exactly") << ide << "https://ide.example:8443" << true;
    QTest::newRow("listed, other port") << ide << "https://ide.example" << false;
    QTest::newRow("listed, other scheme") << ide << "http://ide.example:8443" << false;
    // The listed text is a true prefix of this one (8443 and 84430), so a startsWith() comparison
    // would let it pass.
    QTest::newRow("listed, prefix") << ide << "https://ide.example:84430" << false;
    // The list adds to the loopback rule and does not replace it.
    QTest::newRow("listed, still loopback") << ide << "http://localhost" << true;
    QTest::newRow("listed, empty origin") << ide << "" << false;

    // A star also lets through what no listed origin could match, such as "null" and an empty
    // header.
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

void tst_OriginPolicy::originKinds_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("normal"); // null: no origin
    QTest::addColumn<OriginPolicy::Trust>("trust");
    using T = OriginPolicy::Trust;
    // A null string as the expected normal form means that the text is no origin at all.
    const QString none;

    QTest::newRow("https") << "https://ide.example"
                           << "https://ide.example" << T::Askable;
    QTest::newRow("https, port") << "https://ide.example:8443"
                                 << "https://ide.example:8443" << T::Askable;
    // The port is dropped when it is the scheme's default, so 443 disappears for https while 8443
    // stays. The http rows do the same with 80.
    QTest::newRow("https, default port") << "https://ide.example:443"
                                         << "https://ide.example" << T::Askable;
    QTest::newRow("capitals") << "HTTPS://IDE.Example:8443"
                              << "https://ide.example:8443" << T::Askable;
    QTest::newRow("trailing slash") << "https://ide.example/"
                                    << "https://ide.example" << T::Askable;
    QTest::newRow("spaces around") << "  https://ide.example  "
                                   << "https://ide.example" << T::Askable;
    // The host takes its ASCII (Punycode) form, which is what a browser sends in the Origin
    // header.
    QTest::newRow("international name") << "https://bücher.example"
                                        << "https://xn--bcher-kva.example" << T::Askable;
    QTest::newRow("https on an address") << "https://192.168.1.5:8443"
                                         << "https://192.168.1.5:8443" << T::Askable;

    QTest::newRow("http localhost, port") << "http://localhost:3000"
                                          << "http://localhost:3000" << T::Local;
    QTest::newRow("http LOCALHOST") << "http://LOCALHOST:3000"
                                    << "http://localhost:3000" << T::Local;
    QTest::newRow("http 127.0.0.1, default port") << "http://127.0.0.1:80"
                                                  << "http://127.0.0.1" << T::Local;
    QTest::newRow("http [::1], port") << "http://[::1]:8080"
                                      << "http://[::1]:8080" << T::Local;
    // This row and the next are plain http and still askable, yet not Local: they need to be
    // listed before they pass.
    QTest::newRow("http 127.0.0.2") << "http://127.0.0.2:8080"
                                    << "http://127.0.0.2:8080" << T::Askable;
    QTest::newRow("http *.localhost") << "http://ide.localhost:5173"
                                      << "http://ide.localhost:5173" << T::Askable;

    // Having a normal form does not make an origin askable: these rows normalize without an error
    // and are still turned down by trustOf().
    QTest::newRow("http elsewhere") << "http://ide.example"
                                    << "http://ide.example" << T::NotAskable;
    QTest::newRow("http elsewhere, port") << "http://ide.example:8080"
                                          << "http://ide.example:8080" << T::NotAskable;
    QTest::newRow("http elsewhere, default port") << "http://ide.example:80/"
                                                  << "http://ide.example" << T::NotAskable;
    QTest::newRow("http on another address") << "http://192.168.1.5:8080"
                                             << "http://192.168.1.5:8080" << T::NotAskable;
    QTest::newRow("http look-alike") << "http://localhost.evil.example"
                                     << "http://localhost.evil.example" << T::NotAskable;
    QTest::newRow("other scheme") << "ftp://ide.example"
                                  << "ftp://ide.example" << T::NotAskable;
    // The four letters "null" are a text with a normal form of its own, unlike the null QString in
    // the rows below.
    QTest::newRow("null") << "null"
                          << "null" << T::NotAskable;

    QTest::newRow("blank") << "" << none << T::NotAskable;
    // The star works as a list entry in isAllowed(), but it is not an origin.
    QTest::newRow("star") << "*" << none << T::NotAskable;
    QTest::newRow("no scheme") << "ide.example" << none << T::NotAskable;
    QTest::newRow("path") << "https://ide.example/app" << none << T::NotAskable;
    QTest::newRow("query") << "https://ide.example?x=1" << none << T::NotAskable;
    QTest::newRow("fragment") << "https://ide.example#top" << none << T::NotAskable;
    QTest::newRow("user info") << "https://me@ide.example" << none << T::NotAskable;
    // Ports end at 65535.
    QTest::newRow("port out of range") << "https://ide.example:70000" << none << T::NotAskable;
}

void tst_OriginPolicy::originKinds()
{
    QFETCH(QString, typed);
    QFETCH(QString, normal);
    QFETCH(OriginPolicy::Trust, trust);

    QString error;
    QCOMPARE(OriginPolicy::normalized(typed, &error), normal);
    QCOMPARE(error.isEmpty(), !normal.isNull());
    // Normalizing twice must change nothing, or a stored origin could stop matching itself.
    if (!normal.isNull())
        QCOMPARE(OriginPolicy::normalized(normal), normal);

    QString reason;
    QCOMPARE(OriginPolicy::trustOf(typed, &reason), trust);
    // A reason is given only for a refusal; Local and Askable leave it empty.
    QCOMPARE(reason.isEmpty(), trust != OriginPolicy::Trust::NotAskable);
    // Only this machine's own pages pass without being listed.
    QCOMPARE(OriginPolicy().isAllowed(normal.isNull() ? typed : normal),
             trust == OriginPolicy::Trust::Local);
}

// Plain calls without events or timers need no application object.
QTEST_APPLESS_MAIN(tst_OriginPolicy)
#include "tst_originpolicy.moc"
