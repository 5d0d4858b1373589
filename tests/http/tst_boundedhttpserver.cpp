/*
 * Drives a BoundedHttpServer over real loopback sockets and checks the raw bytes it answers, so
 * request framing, head size and connection counts are seen as a client sees them. Running binds
 * the server and serves it on a second thread; connectFrom() picks the peer address, get() builds
 * a request and readUntilClosed() collects the answers. Handlers and tests meet in Running's hold
 * state: a test waits for holding() to reach a count before it relies on connections being
 * occupied, then calls release(). Whether the socket ended up closed is part of several results,
 * so the timeouts matter.
 */
#include "boundedhttpserver.h"

#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A BoundedHttpServer on a free loopback port, served on a thread of its own.
// GET /ok and GET /hidden answer their names; POST /read reads its body;
// POST /refused is refused before its body is read, as a guard would; GET
// /hold answers only once release() is called.
class Running
{
public:
    explicit Running(BoundedHttpServer::Limits limits = {},
                     BoundedHttpServer::PeerPolicy peers = {})
        : m_server(limits)
    {
        // Seconds, and longer than the 20 s of quiet readUntilClosed() waits by default: a
        // connection wrongly kept alive is then still connected when reading stops, and the state
        // checks notice it.
        m_server.set_keep_alive_timeout(30);
        m_server.setPeerPolicy(std::move(peers));
        m_server.set_pre_routing_handler(
                [](const httplib::Request &request, httplib::Response &response) {
                    if (request.path != "/refused")
                        return httplib::Server::HandlerResponse::Unhandled;
                    response.status = 403;
                    response.set_content("refused", "text/plain");
                    return httplib::Server::HandlerResponse::Handled;
                });
        for (const char *path : {"/ok", "/hidden"}) {
            m_server.Get(path,
                         [path](const httplib::Request &request, httplib::Response &response) {
                             // Skips the slash: "/ok" answers "ok". The two suffixes tell apart
                             // what the client sent from what httplib kept of it.
                             std::string text = path + 1;
                             if (BoundedHttpServer::headerSent("Origin"))
                                 text += " origin sent";
                             if (request.has_header("Origin"))
                                 text += " origin read";
                             response.set_content(text, "text/plain");
                         });
        }
        m_server.Get("/hold", [this](const httplib::Request &, httplib::Response &response) {
            std::unique_lock<std::mutex> lock(m_holdMutex);
            ++m_holding;
            // Waiting gives up the mutex, so further /hold requests, holding() and release() can
            // get in. The predicate also covers a release() that came first, and the 60 s limit
            // keeps a failed test from blocking a handler forever.
            m_released.wait_for(lock, std::chrono::seconds(60), [this] { return m_release; });
            response.set_content("held", "text/plain");
        });
        m_server.Post("/read", [](const httplib::Request &request, httplib::Response &response) {
            response.set_content("read " + std::to_string(request.body.size()), "text/plain");
        });
        // Leaves a body that is already set alone, so /refused keeps its own text; otherwise the
        // body tells an oversized head from other errors.
        m_server.set_error_handler([this](const httplib::Request &, httplib::Response &response) {
            m_errorPeer = BoundedHttpServer::peerAddress();
            if (!response.body.empty())
                return;
            response.set_content(BoundedHttpServer::headTooLarge() ? "head too large" : "error",
                                 "text/plain");
        });
        // Binding comes before the thread starts, so port() is known as soon as the constructor
        // returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_server.widenBacklog();
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~Running()
    {
        // Handlers still waiting in /hold have to return first, or the join below would wait for
        // them.
        release();
        // httplib's stop() does nothing until the server is running. Without this wait, a very
        // short test could stop too early and then join a thread that goes on listening.
        while (!m_server.is_running())
            std::this_thread::yield();
        m_server.stop();
        m_thread.join();
    }

    quint16 port() const { return quint16(m_port); }
    int holding()
    {
        const std::lock_guard<std::mutex> lock(m_holdMutex);
        return m_holding;
    }
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(m_holdMutex);
            m_release = true;
        }
        // Notified after the lock is gone, so the woken handlers need not wait for it.
        m_released.notify_all();
    }
    std::string errorPeer() const { return m_errorPeer; }

private:
    BoundedHttpServer m_server;
    int m_port = -1;
    std::thread m_thread;
    std::string m_errorPeer;
    std::mutex m_holdMutex;
    std::condition_variable m_released;
    // Counts arrivals at /hold and is not lowered when a handler leaves, so a test compares it
    // with the running total.
    int m_holding = 0;
    bool m_release = false;
};

std::unique_ptr<QTcpSocket> connectFrom(const QString &source, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->bind(QHostAddress(source)))
        return nullptr;
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!socket->waitForConnected(10000))
        return nullptr;
    return socket;
}

// Everything the server sends until it closes the connection, or until it
// has been quiet for `quiet` ms.
QByteArray readUntilClosed(QTcpSocket &socket, int quiet = 20000)
{
    QByteArray bytes;
    // The quiet time starts anew with each piece received, so it limits the gaps and not the whole
    // transfer.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(quiet))
        bytes += socket.readAll();
    // Bytes that arrived together with the close end the loop unread; this last read picks them
    // up.
    return bytes + socket.readAll();
}

// Each line in `fields` brings its own CRLF; the one added here ends the head.
QByteArray get(const QByteArray &path, const QByteArray &fields = "Host: x\r\n")
{
    return "GET " + path + " HTTP/1.1\r\n" + fields + "\r\n";
}

} // namespace

class tst_BoundedHttpServer : public QObject
{
    Q_OBJECT
private slots:
    void oneRequestNeverRunsIntoTheNext_data();
    void oneRequestNeverRunsIntoTheNext();
    void headIsBounded_data();
    void headIsBounded();
    void emptyFieldsAreSeen();
    void refusedPeerIsAnsweredBeforeItSends();
    void connectionsPerPeerAreBounded();
};

void tst_BoundedHttpServer::oneRequestNeverRunsIntoTheNext_data()
{
    // Each sends a first request and, right behind it, GET /hidden; a proxy
    // in front would have taken the whole as one request.
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("answer"); // the first answer's body
    QTest::addColumn<bool>("hiddenServed");

    const QByteArray hidden = get("/hidden");
    // The plain GET /hidden is 22 + 9 + 2 = 33 bytes. The one really sent also has Connection:
    // close, so 33 bytes reach just past its Host line: a proxy would count its request line as
    // body.
    const QByteArray length = "Content-Length: " + QByteArray::number(hidden.size()) + "\r\n";
    QTest::newRow("a complete request is followed by the next")
            << get("/ok") << QByteArray("ok") << true;
    QTest::newRow("a body read to its end")
            << QByteArray("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody")
            << QByteArray("read 4") << true;
    // 9000 bytes in one line fail here, while headIsBounded() gets lines of 6000 through. The body
    // is "error" and not "head too large": a long line is reported apart from a large head.
    QTest::newRow("a header line over the line bound")
            << get("/ok", "Host: x\r\nX-Long: " + QByteArray(9000, 'a') + "\r\n")
            << QByteArray("error") << false;
    QTest::newRow("a malformed request line")
            << QByteArray("GET\r\nHost: x\r\n\r\n") << QByteArray("error") << false;
    // The declared 33 bytes stay unread, so the connection has to end; reading on would take them
    // for a new request.
    QTest::newRow("a refusal that leaves the body unread")
            << "POST /refused HTTP/1.1\r\nHost: x\r\n" + length + "\r\n"
            << QByteArray("refused") << false;
    QTest::newRow("a GET whose body no handler reads")
            << "GET /ok HTTP/1.1\r\nHost: x\r\n" + length + "\r\n"
            << QByteArray("ok") << false;
    QTest::newRow("a chunked body")
            << QByteArray("POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "4\r\nbody\r\n0\r\n\r\n")
            << QByteArray("read 4") << false;
    // Both lengths agree and the body is read, yet the connection still ends after the answer.
    QTest::newRow("two lengths") << QByteArray(
            "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
            "Content-Length: 4\r\n\r\nbody")
                                 << QByteArray("read 4") << false;
    // No particular body is expected, so the column stays empty; what counts is a single answer
    // and no /hidden.
    QTest::newRow("a length that is not a plain number")
            << QByteArray("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: +4\r\n\r\nbody")
            << QByteArray() << false;
}

void tst_BoundedHttpServer::oneRequestNeverRunsIntoTheNext()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, answer);
    QFETCH(bool, hiddenServed);

    Running server;
    const auto socket = connectFrom(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket);
    // One write puts the second request right behind the first. Its Connection: close ends the
    // connection if it is served, so the socket must end unconnected in either case.
    socket->write(first + get("/hidden", "Host: x\r\nConnection: close\r\n"));
    const QByteArray bytes = readUntilClosed(*socket);
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    // Counts status lines, one for each answer sent.
    QCOMPARE(bytes.count("HTTP/1.1 "), hiddenServed ? 2 : 1);
    QCOMPARE(bytes.contains("\r\n\r\nhidden"), hiddenServed);
    if (!answer.isEmpty())
        QVERIFY2(bytes.contains("\r\n\r\n" + answer), bytes.constData());
    // A body framed in a way a proxy may read differently: the answer says
    // that the connection ends.
    if (first.contains("Transfer-Encoding") || first.count("Content-Length") > 1)
        QVERIFY2(bytes.contains("\r\nConnection: close\r\n"), bytes.constData());
}

void tst_BoundedHttpServer::headIsBounded_data()
{
    QTest::addColumn<int>("fields");
    QTest::addColumn<int>("fieldBytes");
    QTest::addColumn<bool>("served");
    // Host and Connection, then fields of the given size.
    QTest::newRow("100 fields") << 99 << 20 << true;
    QTest::newRow("101 fields") << 100 << 20 << false;
    // Nine fields of 6007 bytes with the rest of the head make 54111 bytes, under 65536.
    QTest::newRow("60 KiB") << 10 << 6000 << true;
    // Eleven large fields bring the head to 66127 bytes, with only 13 fields, so the size and not
    // the count is what refuses it.
    QTest::newRow("over 64 KiB") << 12 << 6000 << false;
}

void tst_BoundedHttpServer::headIsBounded()
{
    QFETCH(int, fields);
    QFETCH(int, fieldBytes);
    QFETCH(bool, served);

    Running server;
    const auto socket = connectFrom(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket);
    QByteArray head = "Host: x\r\nConnection: close\r\n";
    // Starting at 1 adds fields - 1 to the two above: 99 gives 100 fields in all, 100 gives 101.
    for (int i = 1; i < fields; ++i)
        head += "X-" + QByteArray::number(i) + ": " + QByteArray(fieldBytes, 'v') + "\r\n";
    socket->write(get("/ok", head));
    const QByteArray bytes = readUntilClosed(*socket);
    QVERIFY2(bytes.startsWith(served ? "HTTP/1.1 200" : "HTTP/1.1 400"),
             bytes.left(200).constData());
    if (!served) {
        QVERIFY(bytes.endsWith("head too large"));
        QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        // A request httplib could not read still has its peer.
        QCOMPARE(server.errorPeer(), std::string("127.0.0.1"));
    }
}

void tst_BoundedHttpServer::emptyFieldsAreSeen()
{
    // httplib drops a field without a value; a guard that looks for an
    // Origin at all must still see it.
    Running server;
    const auto socket = connectFrom(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket);
    // The lower-case name must be found by a lookup for "Origin". Only the second request asks to
    // close, so both share one connection.
    socket->write(get("/ok", "Host: x\r\norigin:\r\n")
                  + get("/ok", "Host: x\r\nConnection: close\r\n"));
    const QByteArray bytes = readUntilClosed(*socket);
    QVERIFY2(bytes.contains("\r\n\r\nok origin sent"), bytes.constData());
    QVERIFY(!bytes.contains("origin read"));
    // The next request on the connection has its own head.
    QVERIFY2(bytes.endsWith("\r\n\r\nok"), bytes.constData());
}

void tst_BoundedHttpServer::refusedPeerIsAnsweredBeforeItSends()
{
    BoundedHttpServer::PeerPolicy peers;
    // A non-empty text turns the peer away and becomes the body of the 403; an empty one lets it
    // in.
    peers.refusal = [](const std::string &peer) {
        return peer == "127.0.0.3" ? "not allowed: " + peer : std::string();
    };
    // Atomic because the callback counts outside the test's thread. Declared before the server, it
    // also outlives the thread that may still call back.
    std::atomic<int> refused{0};
    peers.refused = [&refused](const std::string &, int status, const std::string &) {
        if (status == 403)
            ++refused;
    };
    Running server({}, peers);
    const auto outsider = connectFrom(QStringLiteral("127.0.0.3"), server.port());
    QVERIFY(outsider);
    // Nothing has been written to this socket, so the answer can only come from the connection
    // itself.
    const QByteArray bytes = readUntilClosed(*outsider);
    QVERIFY2(bytes.startsWith("HTTP/1.1 403 Forbidden\r\n"), bytes.constData());
    QVERIFY(bytes.endsWith("\r\n\r\nnot allowed: 127.0.0.3"));
    // Polled, as the callback may run after the client has its answer.
    QTRY_COMPARE_WITH_TIMEOUT(refused.load(), 1, 10000);

    const auto insider = connectFrom(QStringLiteral("127.0.0.2"), server.port());
    QVERIFY(insider);
    insider->write(get("/ok", "Host: x\r\nConnection: close\r\n"));
    QVERIFY(readUntilClosed(*insider).endsWith("\r\n\r\nok"));
}

void tst_BoundedHttpServer::connectionsPerPeerAreBounded()
{
    BoundedHttpServer::Limits limits;
    limits.maxPerPeer = 2;
    BoundedHttpServer::PeerPolicy peers;
    peers.unbounded = [](const std::string &peer) { return peer == "127.0.0.4"; };
    Running server(limits, peers);

    // Two connections from one peer, each held in its handler.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectFrom(QStringLiteral("127.0.0.2"), server.port()));
        QVERIFY(held.back());
        held.back()->write(get("/hold", "Host: x\r\nConnection: close\r\n"));
    }
    // Both places must be taken before the third connection is tried, or it could be let in.
    QTRY_COMPARE_WITH_TIMEOUT(server.holding(), 2, 20000);
    // Gives back no bytes if the connection fails, so the caller's comparison fails instead of
    // using a null socket.
    const auto answerFrom = [&server](const QString &source) {
        const auto socket = connectFrom(source, server.port());
        if (!socket)
            return QByteArray();
        socket->write(get("/ok", "Host: x\r\nConnection: close\r\n"));
        return readUntilClosed(*socket);
    };
    const QByteArray third = answerFrom(QStringLiteral("127.0.0.2"));
    QVERIFY2(third.startsWith("HTTP/1.1 503 Service Unavailable\r\n"), third.constData());
    QVERIFY(third.contains("already has 2 connections open"));
    QVERIFY(answerFrom(QStringLiteral("127.0.0.3")).endsWith("\r\n\r\nok"));
    // A peer the bound does not apply to.
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectFrom(QStringLiteral("127.0.0.4"), server.port()));
        QVERIFY(held.back());
        held.back()->write(get("/hold", "Host: x\r\nConnection: close\r\n"));
    }
    // The first two plus these three; all of them are held at once, though the bound is 2.
    QTRY_COMPARE_WITH_TIMEOUT(server.holding(), 5, 20000);
    // Connections that end give their places back.
    server.release();
    for (const auto &socket : held)
        QVERIFY(readUntilClosed(*socket).endsWith("\r\n\r\nheld"));
    // The server may free a place slightly after the client sees the close, so a 503 here is met
    // with another connection until the time is up.
    QTRY_VERIFY_WITH_TIMEOUT(answerFrom(QStringLiteral("127.0.0.2")).endsWith("\r\n\r\nok"), 20000);
}

QTEST_GUILESS_MAIN(tst_BoundedHttpServer)
#include "tst_boundedhttpserver.moc"
