#include "allowedorigins.h"
#include "checkpageserver.h"
#include "originlistfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <memory>
#include <thread>

// The check page's list of allowed pages, over real HTTP on loopback.
class tst_CheckPageServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void pagesListed();
    void forget_data();
    void forget();
    void refusalEndsTheConnection();
    void endingWakesAWaitingForget();

private:
    struct Reply
    {
        int status = 0;
        QByteArray body;
        QByteArray connection; // the Connection header
    };
    // `origin` null: no Origin header.
    Reply request(const QByteArray &method,
                  const QString &path,
                  const QByteArray &origin = {},
                  const QByteArray &body = {},
                  bool keepAlive = false);
    QByteArray ownOrigin() const;
    static QStringList describe(const QByteArray &pagesJson);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_admin, m_user;
    std::unique_ptr<AllowedOrigins> m_allowed;
    std::unique_ptr<CheckPageServer> m_page;
    quint16 m_port = 0;
    QNetworkAccessManager m_network;
};

void tst_CheckPageServer::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_admin = m_dir->filePath("etc/boardlink/agent.ini");
    m_user = m_dir->filePath("home/boardlink/agent.ini");
    OriginListFile::write(m_admin, {"https://school.example"});
    OriginListFile::write(m_user, {"https://ide.example"});
    m_allowed = std::make_unique<AllowedOrigins>(
            QStringList{m_admin}, m_user, QStringList{"https://cli.example"});
    m_page = std::make_unique<CheckPageServer>("{}", m_allowed.get());
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    m_port = probe.serverPort();
    probe.close();
    QString error;
    QVERIFY2(m_page->start(m_port, &error), qPrintable(error));
    m_network.setProxy(QNetworkProxy::NoProxy);
}

void tst_CheckPageServer::cleanup()
{
    m_page.reset();
    m_allowed.reset();
}

QStringList tst_CheckPageServer::describe(const QByteArray &pagesJson)
{
    QStringList described;
    const QJsonArray pages = QJsonDocument::fromJson(pagesJson).object().value("pages").toArray();
    for (const QJsonValue &page : pages)
        described.append(page["origin"].toString() + ' ' + page["source"].toString());
    return described;
}

QByteArray tst_CheckPageServer::ownOrigin() const
{
    return "http://127.0.0.1:" + QByteArray::number(m_port);
}

tst_CheckPageServer::Reply tst_CheckPageServer::request(const QByteArray &method,
                                                        const QString &path,
                                                        const QByteArray &origin,
                                                        const QByteArray &body,
                                                        bool keepAlive)
{
    QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1%2").arg(m_port).arg(path)));
    if (!origin.isNull())
        request.setRawHeader("Origin", origin);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // A connection kept alive would hold up the server's end by seconds.
    if (!keepAlive)
        request.setRawHeader("Connection", "close");
    QNetworkReply *reply = m_network.sendCustomRequest(request, method, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(15000);
    Reply result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                 reply->readAll(),
                 reply->rawHeader("Connection")};
    reply->deleteLater();
    return result;
}

void tst_CheckPageServer::pagesListed()
{
    const Reply pages = request("GET", "/api/pages");
    QCOMPARE(pages.status, 200);
    QCOMPARE(describe(pages.body),
             (QStringList{"https://school.example administrator",
                          "https://ide.example user",
                          "https://cli.example command line"}));
    // A page the user allows meanwhile is listed on the next request.
    QString error;
    QVERIFY2(m_allowed->allow("https://new.example", &error), qPrintable(error));
    QVERIFY(describe(request("GET", "/api/pages").body).contains("https://new.example user"));
    // Read by a page elsewhere it would tell which sites the user works with.
    QCOMPARE(request("GET", "/api/pages", "https://attacker.example").status, 403);
}

void tst_CheckPageServer::forget_data()
{
    QTest::addColumn<QString>("from"); // "own", "none" or an Origin
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("forgotten");

    const QByteArray ide = R"({"origin":"https://ide.example"})";
    QTest::newRow("the user's page") << "own" << ide << 200 << true;
    QTest::newRow("the administrator's page")
            << "own" << QByteArray(R"({"origin":"https://school.example"})") << 400 << false;
    QTest::newRow("the command line's page")
            << "own" << QByteArray(R"({"origin":"https://cli.example"})") << 400 << false;
    QTest::newRow("a page not listed")
            << "own" << QByteArray(R"({"origin":"https://nobody.example"})") << 400 << false;
    QTest::newRow("no origin in the body") << "own" << QByteArray("origin=x") << 400 << false;
    QTest::newRow("from another site") << "https://attacker.example" << ide << 403 << false;
    QTest::newRow("from another port here") << "http://127.0.0.1:1" << ide << 403 << false;
    QTest::newRow("without an Origin") << "none" << ide << 403 << false;
}

void tst_CheckPageServer::forget()
{
    QFETCH(QString, from);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(bool, forgotten);

    const QByteArray origin = from == "own"    ? ownOrigin()
                              : from == "none" ? QByteArray()
                                               : from.toUtf8();
    const Reply reply = request("POST", "/api/pages/forget", origin, body);
    QCOMPARE(reply.status, status);
    const QStringList remaining = describe(request("GET", "/api/pages").body);
    QCOMPARE(remaining.contains("https://ide.example user"), !forgotten);
    QCOMPARE(OriginListFile::read(m_user),
             forgotten ? QStringList() : QStringList{"https://ide.example"});
    QCOMPARE(OriginListFile::read(m_admin), QStringList{"https://school.example"});
    if (status == 200) {
        QCOMPARE(describe(reply.body), remaining); // the list as it is now
    } else if (from == "own" || from == "none") {
        // The reason, for the page to show.
        const QString error
                = QJsonDocument::fromJson(reply.body).object().value("error").toString();
        QVERIFY2(!error.isEmpty(), reply.body.constData());
    }
}

void tst_CheckPageServer::refusalEndsTheConnection()
{
    // The refused request's body is never read, so the connection a browser
    // keeps open for its next request must not carry one.
    const QByteArray body = R"({"origin":"https://ide.example"})";
    const Reply refused
            = request("POST", "/api/pages/forget", "https://attacker.example", body, true);
    QCOMPARE(refused.status, 403);
    QCOMPARE(refused.connection, QByteArray("close"));
    const Reply next = request("GET", "/api/pages");
    QCOMPARE(next.status, 200);
    QVERIFY(describe(next.body).contains("https://ide.example user"));
}

void tst_CheckPageServer::endingWakesAWaitingForget()
{
    // The main thread never gets to the request before the server ends.
    struct Swallow : QObject
    {
        bool seen = false;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() != QEvent::MetaCall)
                return false;
            seen = true;
            return true;
        }
    } swallow;
    m_allowed->installEventFilter(&swallow);

    int status = 0;
    std::thread client([this, &status] {
        httplib::Client http("127.0.0.1", m_port);
        const httplib::Headers headers{{"Origin", ownOrigin().toStdString()}};
        const auto result = http.Post("/api/pages/forget",
                                      headers,
                                      R"({"origin":"https://ide.example"})",
                                      "application/json");
        status = result ? result->status : -1;
    });
    QTRY_VERIFY_WITH_TIMEOUT(swallow.seen, 15000);
    m_page.reset(); // returns although a handler waits for this thread
    client.join();
    QCOMPARE(status, 503);
    QCOMPARE(OriginListFile::read(m_user), QStringList{"https://ide.example"});
}

QTEST_MAIN(tst_CheckPageServer)
#include "tst_checkpageserver.moc"
