/*
 * Runs a WebSocketListener on the loopback addresses and connects real clients to it, to check who
 * gets in, what is refused and when connections are closed. PageClient plays a page, while a plain
 * QTcpSocket with a handwritten handshake shows the raw bytes or leaves the handshake unfinished.
 * Client and listener share one thread, so the listener answers only while an event loop runs, as
 * it does inside the QTRY_ macros. Accepted sockets are taken from nextPendingConnection() and
 * belong to the test, which deletes them.
 */
#include "allowedorigins.h"
#include "logcapture.h"
#include "pageclient.h"
#include "websocketlistener.h"

#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// Gives the port in host byte order. An address of another family gives 0, which is no connected
// TCP socket's port, so noDelayOf() passes over it.
quint16 portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    return 0;
}

// TCP_NODELAY of this process's socket whose own port is `local` and whose
// peer's port is `peer`: the accepted end of one connection. -1 if none.
int noDelayOf(quint16 local, quint16 peer)
{
    // Tries descriptor numbers one by one. Closed ones and files fail getsockname(), and a
    // listening socket fails getpeername() for want of a peer. Both ports must match, because the
    // two ends of a loopback connection live in this process and carry the same pair swapped.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_storage own{}, other{};
        socklen_t ownSize = sizeof own, otherSize = sizeof other;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ownSize) != 0
            || ::getpeername(fd, reinterpret_cast<sockaddr *>(&other), &otherSize) != 0
            || portOf(own) != local || portOf(other) != peer)
            continue;
        // The result is 0 or nonzero for the option itself, so -1 stays free to mean that nothing
        // could be read.
        int value = 0;
        socklen_t size = sizeof value;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0)
            return -1;
        return value;
    }
    return -1;
}

} // namespace

class tst_WebSocketListener : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void origins_data();
    void origins();
    void pageAllowedWhileRunningGetsIn();
    void rawHandshakeRefusedWith403_data();
    void rawHandshakeRefusedWith403();
    void bothLoopbackAddressesOnOnePort();
    void oversizedMessageClosesOnlyItsConnection();
    void oversizedFrameClosedBeforeItsPayload();
    void acceptedSocketsHaveLowDelay_data();
    void acceptedSocketsHaveLowDelay();
    void unfinishedHandshakesClosedWhilePagesGetIn_data();
    void unfinishedHandshakesClosedWhilePagesGetIn();

private:
    static WebSocketListener::Options loopbackOptions(const QStringList &origins = {});
    // Writes a WebSocket handshake by hand, so the test sees the raw response;
    // a null origin sends no Origin header.
    static bool sendHandshake(QTcpSocket &tcp, quint16 port, const QByteArray &origin = {});
};

WebSocketListener::Options tst_WebSocketListener::loopbackOptions(const QStringList &origins)
{
    WebSocketListener::Options options;
    options.addresses
            = {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
    // Port 0 leaves the choice to the system, so tests can't collide with a port in use. They ask
    // serverPort() for the real one.
    options.port = 0;
    options.originPolicy = OriginPolicy(origins);
    // Small enough that a short text passes and the 2048 characters of the oversized test do not.
    options.maxMessageSize = 1024;
    return options;
}

bool tst_WebSocketListener::sendHandshake(QTcpSocket &tcp, quint16 port, const QByteArray &origin)
{
    tcp.connectToHost(QHostAddress::LocalHost, port);
    // This blocks the thread the listener lives in, yet it succeeds: the kernel completes a TCP
    // connection to a listening socket before the program accepts it.
    if (!tcp.waitForConnected(10000))
        return false;
    QByteArray request("GET / HTTP/1.1\r\n"
                       "Host: 127.0.0.1\r\n"
                       "Upgrade: websocket\r\n"
                       "Connection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n");
    // Null and empty differ here: QByteArray() writes no header, while QByteArray("") writes an
    // Origin header with no value.
    if (!origin.isNull())
        request += "Origin: " + origin + "\r\n";
    request += "\r\n";
    // Tells only that the whole request was queued. What is still unsent goes out, and the answer
    // comes in, when the caller runs the event loop.
    return tcp.write(request) == request.size();
}

void tst_WebSocketListener::origins_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("no origin header") << QString() << true;
    QTest::newRow("loopback page") << "http://localhost:5173" << true;
    QTest::newRow("listed page") << "https://ide.example" << true;
    QTest::newRow("foreign page") << "http://evil.example" << false;
    // Begins like the loopback page but is another host, so a comparison by prefix would wrongly
    // let it in.
    QTest::newRow("look-alike page") << "http://localhost.evil.example" << false;
}

void tst_WebSocketListener::origins()
{
    QFETCH(QString, origin);
    QFETCH(bool, accepted);

    LogCapture log;
    WebSocketListener listener("test", loopbackOptions({"https://ide.example"}));
    QVERIFY(listener.isListening());
    QList<QWebSocket *> sockets;
    connect(&listener, &WebSocketListener::newConnection, this, [&] {
        // Empties the queue, so the count stays right even if several connections are waiting at
        // one signal. A null pointer ends the loop.
        while (QWebSocket *socket = listener.nextPendingConnection())
            sockets.append(socket);
    });

    PageClient page(origin);
    QCOMPARE(page.open(loopbackUrl(listener.serverPort())), accepted);
    if (accepted) {
        // The listener's side may be handled later than the page's, so the count is waited for
        // rather than read once.
        QTRY_COMPARE(sockets.size(), 1);
    } else {
        QTRY_VERIFY(page.socket().state() == QAbstractSocket::UnconnectedState);
        QVERIFY(sockets.isEmpty());
        bool named = false;
        for (const QString &line : log.lines())
            named = named || (line.contains("refused") && line.contains(origin));
        QVERIFY2(named, "the refusal is logged with the origin");
    }
    qDeleteAll(sockets);
}

void tst_WebSocketListener::pageAllowedWhileRunningGetsIn()
{
    QTemporaryDir dir;
    // The test and the listener's policy share this one object, so allow() and forget() below act
    // on a listener that is already running. Its file lies in a directory that is removed when the
    // test ends.
    auto allowed = std::make_shared<AllowedOrigins>(
            QStringList{}, dir.filePath("agent.ini"), QStringList{});
    WebSocketListener::Options options = loopbackOptions();
    options.originPolicy = OriginPolicy(allowed);
    WebSocketListener listener("test", options);
    QSignalSpy refused(&listener, &WebSocketListener::originRefused);
    QList<QWebSocket *> sockets;
    connect(&listener, &WebSocketListener::newConnection, this, [&] {
        while (QWebSocket *socket = listener.nextPendingConnection())
            sockets.append(socket);
    });

    PageClient first("https://ide.example");
    QVERIFY(!first.open(loopbackUrl(listener.serverPort())));
    QTRY_COMPARE(refused.count(), 1);
    QCOMPARE(refused.first().first().toString(), QString("https://ide.example"));

    QString error;
    QVERIFY2(allowed->allow("https://ide.example", &error), qPrintable(error));
    PageClient next("https://ide.example");
    QVERIFY(next.open(loopbackUrl(listener.serverPort())));
    QTRY_COMPARE(sockets.size(), 1);
    QCOMPARE(sockets.first()->origin(), QString("https://ide.example"));
    // Still 1: the page that got in added no refusal.
    QCOMPARE(refused.count(), 1);

    // Taking the permission back must count for the next handshake, without a new listener.
    QVERIFY2(allowed->forget("https://ide.example", &error), qPrintable(error));
    PageClient after("https://ide.example");
    QVERIFY(!after.open(loopbackUrl(listener.serverPort())));
    QTRY_COMPARE(refused.count(), 2);
    qDeleteAll(sockets);
}

void tst_WebSocketListener::rawHandshakeRefusedWith403_data()
{
    QTest::addColumn<QByteArray>("origin");
    QTest::newRow("foreign page") << QByteArray("http://evil.example");
    // No browser sends these; they must not pass for a native client's.
    QTest::newRow("empty origin header") << QByteArray("");
    QTest::newRow("origin header of spaces") << QByteArray("   ");
}

void tst_WebSocketListener::rawHandshakeRefusedWith403()
{
    QFETCH(QByteArray, origin);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 hands a blank Origin to the server as no Origin at all. That admits
    // nobody new: a client that can send a blank one can leave it out, and a
    // missing Origin is a native client's, which is allowed anyway.
    if (origin.trimmed().isEmpty())
        QSKIP("Qt 6 reports a blank Origin header as none");
#endif
    WebSocketListener listener("test", loopbackOptions());
    QSignalSpy connections(&listener, &WebSocketListener::newConnection);
    QTcpSocket tcp;
    QVERIFY(sendHandshake(tcp, listener.serverPort(), origin));
    QByteArray response;
    // readAll() removes what it returns, so the pieces are gathered across the repeated tries. The
    // first line end is enough, because only the status line is checked.
    QTRY_VERIFY_WITH_TIMEOUT((response += tcp.readAll()).contains("\r\n"), 10000);
    QVERIFY2(response.startsWith("HTTP/1.1 403"), response.constData());
    QCOMPARE(connections.count(), 0);
}

void tst_WebSocketListener::bothLoopbackAddressesOnOnePort()
{
    WebSocketListener listener("test", loopbackOptions());
    const QList<QHostAddress> addresses = listener.listeningAddresses();
    QCOMPARE(addresses.size(), 2);
    for (const QHostAddress &address : addresses)
        QVERIFY2(address.isLoopback(), qPrintable(address.toString()));

    int accepted = 0;
    connect(&listener, &WebSocketListener::newConnection, this, [&] {
        while (QWebSocket *socket = listener.nextPendingConnection()) {
            // Only the count matters here. Deleting is put off to the event loop, since this code
            // runs inside the listener's signal.
            socket->deleteLater();
            ++accepted;
        }
    });
    PageClient v4, v6;
    // Both URLs carry the same number: the two addresses have to share the one port that
    // serverPort() reports.
    QVERIFY(v4.open(QUrl(QString("ws://127.0.0.1:%1").arg(listener.serverPort()))));
    QVERIFY(v6.open(QUrl(QString("ws://[::1]:%1").arg(listener.serverPort()))));
    QTRY_COMPARE(accepted, 2);

    // Nothing answers on the machine's other addresses.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        // Loopback addresses are skipped because they do answer, and other IPv6 addresses are not
        // probed.
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        QTcpSocket probe;
        probe.connectToHost(address, listener.serverPort());
        // A refused connection ends the wait early, and a silent address takes the full two
        // seconds. Either counts as no answer.
        QVERIFY2(!probe.waitForConnected(2000), qPrintable(address.toString()));
    }
}

void tst_WebSocketListener::oversizedMessageClosesOnlyItsConnection()
{
    WebSocketListener listener("test", loopbackOptions());
    QList<QWebSocket *> sockets;
    QStringList received;
    connect(&listener, &WebSocketListener::newConnection, this, [&] {
        while (QWebSocket *socket = listener.nextPendingConnection()) {
            sockets.append(socket);
            connect(socket, &QWebSocket::textMessageReceived, this, [&](const QString &text) {
                received.append(text);
            });
        }
    });
    PageClient big, small;
    QVERIFY(big.open(loopbackUrl(listener.serverPort())));
    QVERIFY(small.open(loopbackUrl(listener.serverPort())));
    // Both pages are in before the large message goes out, so the small one is a bystander with an
    // open connection.
    QTRY_COMPARE(sockets.size(), 2);

    QSignalSpy bigClosed(&big.socket(), &QWebSocket::disconnected);
    // 2048 ASCII characters are 2048 bytes in UTF-8, twice the limit of 1024.
    big.sendText(QString(2048, QLatin1Char('x')));
    QTRY_COMPARE_WITH_TIMEOUT(bigClosed.count(), 1, 10000);
    QCOMPARE(big.socket().closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);

    small.sendText("still here");
    // The list must hold this one text and nothing else, which also shows that no part of the
    // oversized message was delivered.
    QTRY_COMPARE(received, QStringList{"still here"});
    QCOMPARE(small.socket().state(), QAbstractSocket::ConnectedState);
    qDeleteAll(sockets);
}

void tst_WebSocketListener::oversizedFrameClosedBeforeItsPayload()
{
    // A frame header announces 1 GiB; the listener must refuse it at once
    // rather than buffer the payload until it is complete.
    WebSocketListener listener("test", loopbackOptions());
    QList<QWebSocket *> sockets;
    connect(&listener, &WebSocketListener::newConnection, this, [&] {
        while (QWebSocket *socket = listener.nextPendingConnection())
            sockets.append(socket);
    });
    QTcpSocket tcp;
    QVERIFY(sendHandshake(tcp, listener.serverPort()));
    QByteArray response;
    // Waits for the blank line that ends the headers, because what follows it is already WebSocket
    // data.
    QTRY_VERIFY_WITH_TIMEOUT((response += tcp.readAll()).contains("\r\n\r\n"), 10000);
    QVERIFY2(response.startsWith("HTTP/1.1 101"), response.constData());
    QTRY_COMPARE(sockets.size(), 1);

    // FIN + text, masked, 64-bit length 2^30, a zero mask, then a little payload.
    QByteArray frame("\x81\xff", 2);
    // The length is big-endian: 0x40 stands 24 bits up, and 0x40 << 24 is 2^30. The sizes are
    // spelled out because the zero bytes would end the string early.
    frame += QByteArray("\x00\x00\x00\x00\x40\x00\x00\x00", 8);
    frame += QByteArray(4, '\0');
    // Nothing more is ever sent, so a listener that waited for the full payload would not answer
    // and the wait below would run out.
    frame += QByteArray(16, 'x');
    tcp.write(frame);

    // The close frame carries 1009, "message too big".
    QByteArray after = response.mid(response.indexOf("\r\n\r\n") + 4);
    QTRY_VERIFY_WITH_TIMEOUT((after += tcp.readAll()).size() >= 4, 10000);
    QCOMPARE(quint8(after.at(0)), quint8(0x88));
    // A server's frames are unmasked, so the status follows the two header bytes directly, high
    // byte first: 0x03 and 0xF1 give 3 * 256 + 241 = 1009.
    QCOMPARE((quint8(after.at(2)) << 8) | quint8(after.at(3)),
             int(QWebSocketProtocol::CloseCodeTooMuchData));
    qDeleteAll(sockets);
}

void tst_WebSocketListener::acceptedSocketsHaveLowDelay_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("IPv4") << "ws://127.0.0.1:%1";
    QTest::newRow("IPv6") << "ws://[::1]:%1";
}

void tst_WebSocketListener::acceptedSocketsHaveLowDelay()
{
    QFETCH(QString, url);
    WebSocketListener listener("test", loopbackOptions());
    QList<QWebSocket *> sockets;
    connect(&listener, &WebSocketListener::newConnection, this, [&] {
        while (QWebSocket *socket = listener.nextPendingConnection())
            sockets.append(socket);
    });
    PageClient page;
    // The port is known only once the listener runs, so the row's URL keeps a %1 for it.
    QVERIFY(page.open(QUrl(url.arg(listener.serverPort()))));
    QTRY_COMPARE(sockets.size(), 1);
    // Small frames leave at once instead of waiting for the page's
    // acknowledgement of the previous one.
    QCOMPARE(noDelayOf(listener.serverPort(), page.socket().localPort()), 1);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // The page's own end, found the same way, is left as Qt 5 makes it
    // (Qt 6's client sets low delay itself).
    QCOMPARE(noDelayOf(page.socket().localPort(), listener.serverPort()), 0);
#endif
    qDeleteAll(sockets);
}

void tst_WebSocketListener::unfinishedHandshakesClosedWhilePagesGetIn_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("maxPending");
    QTest::addColumn<int>("timeoutMs");
    // Still open once the second page is in: the rest were made room for.
    QTest::addColumn<int>("openAfterPage");

    // Lacks the blank line that ends a request, so the listener keeps waiting for more headers.
    const QByteArray headers("GET / HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\n"
                             "Upgrade: websocket\r\n"
                             "Connection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n");
    // Five connections stay far below the bound of 64, so only the time-out of 1500 ms can close
    // them. The -1 skips the count taken after the page.
    QTest::newRow("nothing sent") << QByteArray() << 5 << 64 << 1500 << -1;
    QTest::newRow("half a request line") << QByteArray("GET / HT") << 5 << 64 << 1500 << -1;
    QTest::newRow("headers without their end") << headers << 5 << 64 << 1500 << -1;
    // Only making room lets the page in before the time-out.
    QTest::newRow("more at once than the bound") << headers << 40 << 8 << 10000 << 7;
}

void tst_WebSocketListener::unfinishedHandshakesClosedWhilePagesGetIn()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, connections);
    QFETCH(int, maxPending);
    QFETCH(int, timeoutMs);
    QFETCH(int, openAfterPage);

    WebSocketListener::Options options = loopbackOptions();
    options.handshakeTimeoutMs = timeoutMs;
    options.maxPendingHandshakes = maxPending;
    WebSocketListener listener("test", options);
    QList<QWebSocket *> sockets;
    connect(&listener, &WebSocketListener::newConnection, this, [&] {
        while (QWebSocket *socket = listener.nextPendingConnection())
            sockets.append(socket);
    });

    // The sockets the listener holds, to see that none is left behind.
    const auto held = [&listener] { return listener.findChildren<QTcpSocket *>().size(); };
    // Counts are compared with this one, so sockets the listener may hold for itself don't matter.
    const int before = held();

    // A page whose handshake finished is never closed by its time-out.
    PageClient early;
    QVERIFY(early.open(loopbackUrl(listener.serverPort())));
    QTRY_COMPARE(sockets.size(), 1);
    // Measured rather than assumed: how many sockets under the listener one finished page accounts
    // for.
    const int perPage = held() - before;

    // Keeps the clients alive and silent, so a connection that closes was closed by the listener's
    // side.
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    for (int i = 0; i < connections; ++i) {
        auto tcp = std::make_unique<QTcpSocket>();
        tcp->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(tcp->waitForConnected(10000));
        if (!sent.isEmpty()) {
            tcp->write(sent);
            QVERIFY(tcp->waitForBytesWritten(10000));
        }
        stalled.push_back(std::move(tcp));
    }
    const auto open = [&stalled] {
        return int(std::count_if(stalled.begin(), stalled.end(), [](const auto &tcp) {
            return tcp->state() == QAbstractSocket::ConnectedState;
        }));
    };

    PageClient late;
    // With 40 stalled connections, a bound of 8 and a time-out of 10 s, this page needs one of the
    // eight places. That leaves 7 stalled ones open, and the other 33 have to go.
    QVERIFY(late.open(loopbackUrl(listener.serverPort())));
    QTRY_COMPARE(sockets.size(), 2);
    if (openAfterPage >= 0)
        QTRY_COMPARE_WITH_TIMEOUT(open(), openAfterPage, 20000);

    // The time-out runs from its own start for each connection, so the wait adds 30 s of slack for
    // a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(open(), 0, timeoutMs + 30000);
    for (const auto &tcp : stalled)
        QVERIFY(tcp->readAll().isEmpty()); // closed, not answered
    // Checked after the time-out has closed the stalled ones, so it shows that neither the page
    // from before them nor the one after was caught by it.
    QCOMPARE(early.socket().state(), QAbstractSocket::ConnectedState);
    QCOMPARE(late.socket().state(), QAbstractSocket::ConnectedState);
    // Just the two pages' sockets may remain. It is waited for, as a closed socket's object may be
    // deleted a little later.
    QTRY_COMPARE(held(), before + 2 * perPage);
    qDeleteAll(sockets);
}

QTEST_GUILESS_MAIN(tst_WebSocketListener)
#include "tst_websocketlistener.moc"
