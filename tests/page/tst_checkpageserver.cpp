/*
 * Drives CheckPageServer over loopback HTTP: listing and forgetting allowed pages, refusing other
 * origins, ending while a handler waits, surviving stalled clients and relaying the compile
 * server's boards. init() gives each row fresh origin files, an AllowedOrigins and a started
 * server; request() and ownOrigin() reach whichever server m_port names. Forgetting a page needs
 * the main thread's event loop, so such requests come from request(), which keeps events running,
 * or from a thread of their own. Tests that start another server must set m_port to its port.
 */
#include "allowedorigins.h"
#include "checkpageserver.h"
#include "freeport.h"
#include "originlistfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

// The check page's list of allowed pages, over real HTTP on loopback.
class tst_CheckPageServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init() and cleanup() around each data row, so a page forgotten in one row is
    // back in the next.
    void init();
    void cleanup();
    void pagesListed();
    void readsFromElsewhereRefused_data();
    void readsFromElsewhereRefused();
    void forget_data();
    void forget();
    void refusalEndsTheConnection();
    void endingWakesAWaitingForget();
    void stalledClientsDoNotKeepARequestOut_data();
    void stalledClientsDoNotKeepARequestOut();
    void compileBoardsRelayed();

private:
    struct Reply
    {
        // Stays 0 when no HTTP response came, so a failed connection fails the status comparison.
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
    // The server gets this object as a raw pointer. It is declared before m_page so that it is
    // also destroyed after it.
    std::unique_ptr<AllowedOrigins> m_allowed;
    std::unique_ptr<CheckPageServer> m_page;
    quint16 m_port = 0;
    QNetworkAccessManager m_network;
};

void tst_CheckPageServer::init()
{
    // Replacing the pointer deletes the previous row's directory with its files.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_admin = m_dir->filePath("etc/boardlink/agent.ini");
    m_user = m_dir->filePath("home/boardlink/agent.ini");
    OriginListFile::write(m_admin, {"https://school.example"});
    OriginListFile::write(m_user, {"https://ide.example"});
    // One page for each source: the administrator's file, the user's file and the command line.
    // The tests rely on which page comes from where, since only the user's can be forgotten.
    m_allowed = std::make_unique<AllowedOrigins>(
            QStringList{m_admin}, m_user, QStringList{"https://cli.example"});
    m_page = std::make_unique<CheckPageServer>("{}", m_allowed.get());
    QString error;
    // Port 0 lets the system pick a free one, which is known only after the start.
    QVERIFY2(m_page->start(0, &error), qPrintable(error));
    m_port = m_page->port();
    // A proxy set up on the machine must not get the loopback requests.
    m_network.setProxy(QNetworkProxy::NoProxy);
}

void tst_CheckPageServer::cleanup()
{
    // The server goes first, as its handlers may still use the list.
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
    // The port belongs to the origin: the same address with another port counts as a foreign page.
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
    // The reply is checked before waiting, because a signal sent before the spy existed would be
    // missed. The wait runs the event loop, which the server needs to forget a page.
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
    // The page goes in through AllowedOrigins and not through HTTP, so the server must not answer
    // from a list it took at its start.
    QVERIFY2(m_allowed->allow("https://new.example", &error), qPrintable(error));
    QVERIFY(describe(request("GET", "/api/pages").body).contains("https://new.example user"));
    // Read by a page elsewhere it would tell which sites the user works with.
    QCOMPARE(request("GET", "/api/pages", "https://attacker.example").status, 403);
}

void tst_CheckPageServer::readsFromElsewhereRefused_data()
{
    QTest::addColumn<QString>("from"); // "own", "none" or the Origin sent
    QTest::addColumn<int>("status");
    // This slot runs before init() has a port, so the row holds a word and the test puts in the
    // real origin.
    QTest::newRow("the check page") << "own" << 200;
    QTest::newRow("without an Origin") << "none" << 200;
    QTest::newRow("another site") << "https://attacker.example" << 403;
    // An opaque origin some browsers write as nothing at all.
    QTest::newRow("an empty Origin") << "" << 403;
}

void tst_CheckPageServer::readsFromElsewhereRefused()
{
    QFETCH(QString, from);
    QFETCH(int, status);
    httplib::Headers headers{{"Connection", "close"}};
    if (from != "none")
        headers.emplace("Origin", from == "own" ? ownOrigin().toStdString() : from.toStdString());
    // Sent as written: Qt's client would leave an empty field out.
    httplib::Client http("127.0.0.1", m_port);
    http.set_read_timeout(15, 0);
    // This call blocks the main thread without running events, so listing the pages must not
    // depend on that thread.
    const auto reply = http.Get("/api/pages", headers);
    // The result is empty when no response came and must be checked before it is used.
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
}

void tst_CheckPageServer::forget_data()
{
    QTest::addColumn<QString>("from"); // "own", "none" or an Origin
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("forgotten");

    const QByteArray ide = R"({"origin":"https://ide.example"})";
    QTest::newRow("the user's page") << "own" << ide << 200 << true;
    // Pages from the administrator or the command line are not the user's to remove: the request
    // is understood and refused with 400, unlike the 403 for a wrong origin.
    QTest::newRow("the administrator's page")
            << "own" << QByteArray(R"({"origin":"https://school.example"})") << 400 << false;
    QTest::newRow("the command line's page")
            << "own" << QByteArray(R"({"origin":"https://cli.example"})") << 400 << false;
    QTest::newRow("a page not listed")
            << "own" << QByteArray(R"({"origin":"https://nobody.example"})") << 400 << false;
    QTest::newRow("no origin in the body") << "own" << QByteArray("origin=x") << 400 << false;
    // The body is the one that succeeds in the first row, so the origin alone causes the refusal.
    QTest::newRow("from another site") << "https://attacker.example" << ide << 403 << false;
    QTest::newRow("from another port here") << "http://127.0.0.1:1" << ide << 403 << false;
    // Stricter than reading, where a request without an Origin gets 200: a change has to come from
    // the check page itself.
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
    // The outcome is checked in the served list and in the user's file, so a change made only in
    // memory would fail. The administrator's file must stay as it was in each row.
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
    // Sent without a "Connection: close" of its own, so the "close" in the reply is the server's
    // decision.
    const Reply refused
            = request("POST", "/api/pages/forget", "https://attacker.example", body, true);
    QCOMPARE(refused.status, 403);
    QCOMPARE(refused.connection, QByteArray("close"));
    // The unread body must not be taken for the start of this request, and the refused page must
    // still be listed.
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
            // A call queued from another thread arrives as a MetaCall event. Returning true
            // discards it, so the handler that posted it keeps waiting; other events pass.
            if (event->type() != QEvent::MetaCall)
                return false;
            seen = true;
            return true;
        }
    } swallow;
    // The filter runs in the main thread, where the test also reads `seen`, so a plain bool is
    // enough.
    m_allowed->installEventFilter(&swallow);

    int status = 0;
    // The client blocks until it is answered, so it needs a thread of its own while this one runs
    // the event loop. A status of -1 means that no response came.
    std::thread client([this, &status] {
        httplib::Client http("127.0.0.1", m_port);
        const httplib::Headers headers{{"Origin", ownOrigin().toStdString()}};
        const auto result = http.Post("/api/pages/forget",
                                      headers,
                                      R"({"origin":"https://ide.example"})",
                                      "application/json");
        status = result ? result->status : -1;
    });
    // Once the event is seen, the handler is known to be waiting, which is the state the next line
    // has to end.
    QTRY_VERIFY_WITH_TIMEOUT(swallow.seen, 15000);
    m_page.reset(); // returns although a handler waits for this thread
    // Joining comes before reading `status`, which the client thread writes.
    client.join();
    // The waiting client gets a proper answer and not just a closed connection, and the page it
    // wanted forgotten stays in the file.
    QCOMPARE(status, 503);
    QCOMPARE(OriginListFile::read(m_user), QStringList{"https://ide.example"});
}

namespace {

// The port of the descriptor's own end, or of the other end with `peer`. Gives 0 for anything that
// is not an IPv4 socket and, with `peer`, for a socket that is not connected.
quint16 localPortOf(int fd, bool peer)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int status = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size)
                            : ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    if (status != 0 || address.ss_family != AF_INET)
        return 0;
    return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

// The connections this process accepted on `port`: the server's own ends.
int acceptedOn(quint16 port)
{
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        // The test's own client sockets have `port` at the far end, and the listening socket has
        // no peer, so neither is counted.
        if (localPortOf(fd, false) == port && localPortOf(fd, true) != 0)
            ++count;
    }
    return count;
}

} // namespace

void tst_CheckPageServer::stalledClientsDoNotKeepARequestOut_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("maxWaiting");

    // The blank line that ends the headers is left out on purpose; the server keeps waiting for
    // more.
    const QByteArray head("GET /agent.json HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // More clients than workers, each held until its time-out.
    QTest::newRow("nothing sent") << QByteArray() << 4 << 16;
    QTest::newRow("half a request line") << QByteArray("GET /agent.js") << 4 << 16;
    QTest::newRow("headers without their end") << head << 4 << 16;
    // Announces 100 bytes and sends 6.
    QTest::newRow("a body shorter than its length")
            << QByteArray("POST /api/pages/forget HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: 100\r\n\r\n{\"orig")
            << 4 << 16;
    // A byte at a time, each well within the read time-out.
    QTest::newRow("dripping its headers") << QByteArray("drip") << 4 << 16;
    // The rest wait in the kernel's backlog, not as the agent's descriptors.
    QTest::newRow("more than may wait") << head << 24 << 4;
}

// Fills the server with clients that never finish a request, then checks that an ordinary request
// is still answered and that the stalled ones are closed.
void tst_CheckPageServer::stalledClientsDoNotKeepARequestOut()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, clients);
    QFETCH(int, maxWaiting);

    CheckPageServer::Limits limits = CheckPageServer::kDefaultLimits;
    limits.maxWaiting = maxWaiting;
    // Short limits keep the test quick. Dripping a byte each 100 ms stays under the 300 ms between
    // reads, so only the 500 ms for the whole request can end that client.
    limits.requestTimeout = std::chrono::milliseconds(500);
    limits.readTimeout = std::chrono::milliseconds(300);
    // Takes the place of the server from init(). These requests need no list of pages, hence the
    // null pointer.
    m_page = std::make_unique<CheckPageServer>("{\"version\":\"test\"}", nullptr, limits);
    QString error;
    QVERIFY2(m_page->start(0, &error), qPrintable(error));
    m_port = m_page->port();

    const bool drip = sent == "drip";
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    for (int i = 0; i < clients; ++i) {
        auto tcp = std::make_unique<QTcpSocket>();
        tcp->connectToHost(QHostAddress::LocalHost, m_port);
        tcp->write(drip ? QByteArray("GET / HTTP/1.1\r\nX-Slow: ") : sent); // once connected
        stalled.push_back(std::move(tcp));
    }
    QTimer dripper;
    // Fires only while events run, which they do inside request() and the QTRY macros below.
    connect(&dripper, &QTimer::timeout, this, [&stalled] {
        for (const auto &tcp : stalled) {
            if (tcp->state() == QAbstractSocket::ConnectedState)
                tcp->write("x");
        }
    });
    if (drip)
        dripper.start(100);
    // The connections the server may hold: one per worker and those in its queue. Only the row
    // with 24 clients and a queue of 4 is meant to exceed it.
    const int held = limits.threads + limits.maxWaiting;
    if (clients > held) {
        QTRY_VERIFY_WITH_TIMEOUT(acceptedOn(m_port) >= held, 20000);
        // One more: the connection the accepting thread holds while it waits.
        QVERIFY2(acceptedOn(m_port) <= held + 1, qPrintable(QString::number(acceptedOn(m_port))));
    }

    const Reply page = request("GET", "/agent.json");
    QCOMPARE(page.status, 200);
    QCOMPARE(page.body, QByteArray("{\"version\":\"test\"}"));

    // Each stalled client is closed by the server, never answered in full.
    const auto open = [&stalled] {
        return int(std::count_if(stalled.begin(), stalled.end(), [](const auto &tcp) {
            return tcp->state() != QAbstractSocket::UnconnectedState;
        }));
    };
    // Runs the event loop until the server has closed each connection; the clients never close
    // their own ends.
    QTRY_COMPARE_WITH_TIMEOUT(open(), 0, 60000);
    // Received bytes stay readable after the close. An error reply would be accepted here, the
    // agent's JSON would not.
    for (const auto &tcp : stalled)
        QVERIFY(!tcp->readAll().contains("{\"version\""));
}

// The compile server's GET /boards as the page reads it, and what the page
// gets when no compile server answers.
void tst_CheckPageServer::compileBoardsRelayed()
{
    httplib::Server compiler;
    std::string hostSeen;
    bool originSeen = false;
    compiler.Get("/boards", [&](const httplib::Request &request, httplib::Response &response) {
        hostSeen = request.get_header_value("Host");
        originSeen = request.has_header("Origin");
        response.set_content(R"({"boards":[{"name":"microbit","available":false}],"warm":true})",
                             "application/json");
    });
    // Binding before the thread starts makes the port known here.
    const int compilerPort = compiler.bind_to_any_port("127.0.0.1");
    QVERIFY(compilerPort > 0);
    std::thread serving([&] { compiler.listen_after_bind(); });
    // A failing QCOMPARE returns from the function at once, and destroying a thread that was not
    // joined would end the process. The guard stops the server first, or the join would never
    // return.
    const auto stopServing = qScopeGuard([&] {
        compiler.stop();
        serving.join();
    });

    // Nothing listens on this port, so the second pass gets a refused connection.
    const quint16 unused = freePort();
    QVERIFY(unused != 0);
    for (const quint16 target : {quint16(compilerPort), unused}) {
        CheckPageServer page("{}");
        page.setCompileServer(QStringLiteral("127.0.0.1"), target);
        QTcpServer portProbe;
        QVERIFY(portProbe.listen(QHostAddress::LocalHost));
        const quint16 pagePort = portProbe.serverPort();
        // Closed again so that the page server can listen on the same port.
        portProbe.close();
        QString error;
        QVERIFY2(page.start(pagePort, &error), qPrintable(error));
        // Points request() and ownOrigin() at this server instead of the one from init().
        m_port = pagePort;
        const Reply reply = request("GET", "/api/compile-boards", ownOrigin());
        const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
        if (target == compilerPort) {
            QCOMPARE(reply.status, 200);
            QCOMPARE(answer["boards"].toArray().at(0)["name"].toString(), QString("microbit"));
            // The Host header must name the compile server and not the check page's own address.
            // The Origin sent with the request must not be passed on.
            QCOMPARE(hostSeen, "127.0.0.1:" + std::to_string(compilerPort));
            QVERIFY(!originSeen); // the compile server refuses any request with one
        } else {
            // An unreachable compile server gives a 502 whose error text names the address that
            // was tried.
            QCOMPARE(reply.status, 502);
            QVERIFY2(answer["error"].toString().contains(QString("127.0.0.1:%1").arg(unused)),
                     reply.body.constData());
        }
    }
}

// The network classes and queued calls need an application object with an event loop.
QTEST_MAIN(tst_CheckPageServer)
#include "tst_checkpageserver.moc"
