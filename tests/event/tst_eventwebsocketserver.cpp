/*
 * Tests the event channel's server over real loopback WebSocket connections, checking which
 * messages each page receives and what gets logged. Each test starts with a server on a free port,
 * a scanner that reads a scripted port list, and the two joined by signals. A connecting page
 * makes the server ask the scanner for its list, which goes out to every connected page, so the
 * expected message counts depend on the order in which pages connect. Port changes reach the pages
 * when a test calls the scanner's pass itself, or when it hands entries straight to the server's
 * slot. Checks that nothing was sent wait for a later message that must arrive, then count.
 */
#include "comscan.h"
#include "eventwebsocketserver.h"
#include "logcapture.h"
#include "pageclient.h"

#include "../scan/scriptedportsource.h"

#include <QJsonArray>
#include <QtTest>

#include <memory>

class tst_eventWebSocketServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void everyPageGetsEveryList();
    void newPageResendsListToAll();
    void pageThatLeavesGetsNothingMore();
    void noListBeforeScannerExists();
    void entrySplit_data();
    void entrySplit();
    void emptyListGivesEmptyData();
    void intake_data();
    void intake();
    void binaryMessageIgnored();

private:
    std::unique_ptr<PageClient> connectPage();

    // Shared with PortSource while a test runs; the tests keep this pointer to change the ports
    // between passes.
    std::shared_ptr<ScriptedPortSource> m_source;
    std::unique_ptr<eventWebSocketServer> m_server;
    std::unique_ptr<comScan> m_scanner;
};

void tst_eventWebSocketServer::init()
{
    m_source = std::make_shared<ScriptedPortSource>();
    // Installed before the scanner is made, so that its passes read the scripted ports and not the
    // machine's own.
    PortSource::setInstance(m_source);
    WebSocketListener::Options options;
    options.addresses = {QHostAddress(QHostAddress::LocalHost)};
    // Port 0 lets the system pick a free port; connectPage() asks the server which one it got.
    m_server = std::make_unique<eventWebSocketServer>(0, options);
    QVERIFY(m_server->isListening());
    // Wired as the main window wires them; the scanner's thread is not
    // started, its passes are driven by the test.
    m_scanner = std::make_unique<comScan>();
    connect(m_scanner.get(),
            &comScan::comSend,
            m_server.get(),
            &eventWebSocketServer::onComScanRecv);
    // The return path: a new page makes the server emit comGet, and the scanner answers through
    // comSend. Everything lives in the test's thread, so both connections are direct calls and a
    // pass has reached the server's slot by the time pollOnce() returns.
    connect(m_server.get(), &eventWebSocketServer::comGet, m_scanner.get(), &comScan::onComGetRecv);
}

void tst_eventWebSocketServer::cleanup()
{
    m_server.reset();
    m_scanner.reset();
    // Uninstalled once the scanner that read from it is gone, so no test leaves its ports to the
    // next.
    PortSource::setInstance(nullptr);
}

// Returns null on failure because QVERIFY can't be used in a function that returns a value;
// callers check the pointer themselves.
std::unique_ptr<PageClient> tst_eventWebSocketServer::connectPage()
{
    auto page = std::make_unique<PageClient>();
    if (!page->open(loopbackUrl(m_server->serverPort())))
        return nullptr;
    return page;
}

void tst_eventWebSocketServer::everyPageGetsEveryList()
{
    auto a = connectPage();
    auto b = connectPage();
    QVERIFY(a && b);
    // The server may register a connection later than the page sees it open, hence the wait.
    QTRY_COMPARE(m_server->clientCount(), 2);
    // Each connection re-sent the (still empty) list.
    QTRY_COMPARE(a->messages().size(), 2);
    QTRY_COMPARE(b->messages().size(), 1);

    m_source->setPorts({{"ttyACM0", "/dev/ttyACM0", 0x2341, 0x0043}});
    m_scanner->pollOnce();
    m_source->setPorts(
            {{"ttyACM0", "/dev/ttyACM0", 0x2341, 0x0043}, {"ttyS0", "/dev/ttyS0", 0, 0}});
    m_scanner->pollOnce();
    for (PageClient *page : {a.get(), b.get()}) {
        // The first page has one message more, as it also got the list sent when the second
        // connected: 2 + 2 passes = 4, against 1 + 2 = 3. Counting from the end then finds the
        // one-port and two-port lists at the same place for both.
        const int total = page == a.get() ? 4 : 3;
        QTRY_COMPARE(page->messages().size(), total);
        QCOMPARE(page->messages().at(total - 2).value("data").toArray().size(), 1);
        QCOMPARE(page->messages().at(total - 1).value("data").toArray().size(), 2);
        QVERIFY2(page->texts().last().contains("\n    \"data\""), "indented JSON");
    }
}

void tst_eventWebSocketServer::newPageResendsListToAll()
{
    m_source->setPorts({{"ttyUSB0", "/dev/ttyUSB0", 0x1A86, 0x7523}});
    m_scanner->pollOnce(); // nobody connected: dropped
    auto a = connectPage();
    auto b = connectPage();
    QVERIFY(a && b);
    // Waiting for the exact counts here keeps the lists of the first two connections apart from
    // the one the third page causes.
    QTRY_COMPARE(b->messages().size(), 1);
    QTRY_COMPARE(a->messages().size(), 2);
    auto c = connectPage();
    QVERIFY(c);
    QTRY_COMPARE(c->messages().size(), 1);
    QTRY_COMPARE(b->messages().size(), 2);
    QTRY_COMPARE(a->messages().size(), 3);
    for (PageClient *page : {a.get(), b.get(), c.get()}) {
        const QJsonObject last = page->messages().last();
        QCOMPARE(last.value("funcKey").toString(), QString("refreshComList"));
        // The label comes from the USB ids given above, which shows that the scanner kept the list
        // of the dropped pass.
        QCOMPARE(last.value("data").toArray().at(0).toObject().value("boardName").toString(),
                 QString("CH340"));
    }
}

void tst_eventWebSocketServer::pageThatLeavesGetsNothingMore()
{
    LogCapture log;
    auto a = connectPage();
    auto b = connectPage();
    QVERIFY(a && b);
    QTRY_COMPARE(m_server->clientCount(), 2);
    QTRY_COMPARE(a->messages().size(), 2);
    a->socket().close();
    QTRY_COMPARE(m_server->clientCount(), 1);
    QVERIFY(log.contains("~eventSocketClient"));
    // Taken after the server has let go of the page, so any growth from here on would be a message
    // sent to a closed connection.
    const int seen = a->messages().size();

    m_source->setPorts({{"ttyACM0", "/dev/ttyACM0", 0x2341, 0x0043}});
    m_scanner->pollOnce();
    QTRY_COMPARE(b->messages().size(), 2);
    // Checked only after the other page has the new list: by then the broadcast is over.
    QCOMPARE(a->messages().size(), seen);
    QCOMPARE(b->socket().state(), QAbstractSocket::ConnectedState);
}

void tst_eventWebSocketServer::noListBeforeScannerExists()
{
    WebSocketListener::Options options;
    options.addresses = {QHostAddress(QHostAddress::LocalHost)};
    // No scanner is connected to this one, so the request a new page triggers has no receiver.
    eventWebSocketServer lonely(0, options);
    PageClient page;
    QVERIFY(page.open(loopbackUrl(lonely.serverPort())));
    QTRY_COMPARE(lonely.clientCount(), 1);
    // A later broadcast proves the channel works; nothing came before it.
    lonely.onComScanRecv({"COM3-Uno"});
    QTRY_COMPARE(page.messages().size(), 1);
    // One entry means this is the broadcast; an empty list sent on connecting would have been
    // first, with size 0.
    QCOMPARE(page.messages().at(0).value("data").toArray().size(), 1);
}

void tst_eventWebSocketServer::entrySplit_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QString>("boardName");
    QTest::newRow("labelled") << "COM3-Uno"
                              << "COM3"
                              << "Uno";
    QTest::newRow("bare name") << "ttyS0"
                               << "ttyS0"
                               << "";
    // Only the first two parts are used: "COM5-Leonardo-bootloader" gives COM5 and Leonardo, and
    // the rest is dropped.
    QTest::newRow("second dash") << "COM5-Leonardo-bootloader"
                                 << "COM5"
                                 << "Leonardo";
}

void tst_eventWebSocketServer::entrySplit()
{
    QFETCH(QString, entry);
    QFETCH(QString, portName);
    QFETCH(QString, boardName);
    auto page = connectPage();
    QVERIFY(page);
    QTRY_COMPARE(page->messages().size(), 1);
    // Goes straight to the slot, past the scanner, so the entry's text is exactly the row's.
    m_server->onComScanRecv({entry});
    QTRY_COMPARE(page->messages().size(), 2);
    const QJsonObject port = page->messages().last().value("data").toArray().at(0).toObject();
    QCOMPARE(port.value("portName").toString(), portName);
    QCOMPARE(port.value("boardName").toString(), boardName);
    QCOMPARE(port.value("value").toString(), portName);
    QCOMPARE(port.keys().size(), 3);
}

void tst_eventWebSocketServer::emptyListGivesEmptyData()
{
    auto page = connectPage();
    QVERIFY(page);
    // No pass has run and the source has no ports, yet connecting still brings a list.
    QTRY_COMPARE(page->messages().size(), 1);
    const QJsonObject message = page->messages().at(0);
    QCOMPARE(message.value("funcKey").toString(), QString("refreshComList"));
    QVERIFY(message.value("data").isArray());
    QCOMPARE(message.value("data").toArray().size(), 0);
    // A page can tell which agent it talks to from the first list.
    QCOMPARE(message.value("version").toString(), QString(BOARDLINK_VERSION));
    QCOMPARE(message.keys().size(), 3);
}

void tst_eventWebSocketServer::intake_data()
{
    // An empty logLine means the message is dropped without either of the two intake log lines.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("not JSON") << "{funcKey:"
                              << "josn解析错误";
    QTest::newRow("no funcKey") << R"({"board":"Uno"})"
                                << "";
    // The funcKey inside the array doesn't count: only a top-level object is looked at.
    QTest::newRow("array") << R"([{"funcKey":"burnToboard"}])"
                           << "";
    QTest::newRow("other funcKey") << R"({"funcKey":"openSerial"})"
                                   << "不需要的json数据";
    QTest::newRow("funcKey not a string") << R"({"funcKey":7})"
                                          << "不需要的json数据";
}

void tst_eventWebSocketServer::intake()
{
    QFETCH(QString, text);
    QFETCH(QString, logLine);
    auto page = connectPage();
    QVERIFY(page);
    QTRY_COMPARE(page->messages().size(), 1);

    LogCapture log;
    page->sendText(text);
    // Messages of one connection are handled in order: once the trailing
    // malformed one has been logged, the one under test has been handled.
    page->sendText("{");
    QTRY_VERIFY(log.lines().endsWith("josn解析错误"));
    // Any reply would have been queued before this broadcast.
    m_server->onComScanRecv({"marker"});
    // One list from connecting plus the marker; a reply to the message under test would make it
    // three.
    QTRY_COMPARE(page->messages().size(), 2);
    QCOMPARE(page->messages().last().value("funcKey").toString(), QString("refreshComList"));
    QStringList expected = logLine.isEmpty() ? QStringList() : QStringList{logLine};
    expected.append("josn解析错误");
    QStringList intakeLines;
    // Other log lines are left out, so only the order and number of the intake ones matter. The
    // "other funcKey" row expects its own line and then the parse error; "not JSON" expects the
    // parse error twice.
    for (const QString &line : log.lines()) {
        if (line == "josn解析错误" || line == "不需要的json数据")
            intakeLines.append(line);
    }
    QCOMPARE(intakeLines, expected);
}

void tst_eventWebSocketServer::binaryMessageIgnored()
{
    auto page = connectPage();
    QVERIFY(page);
    QTRY_COMPARE(page->messages().size(), 1);
    LogCapture log;
    // As text, this same message logs a line, as the "other funcKey" row of intake shows; as a
    // binary frame it must leave no trace.
    page->socket().sendBinaryMessage(R"({"funcKey":"openSerial"})");
    page->sendText("{");
    QTRY_VERIFY(log.contains("josn解析错误"));
    m_server->onComScanRecv({"marker"});
    QTRY_COMPARE(page->messages().size(), 2);
    QCOMPARE(page->socket().state(), QAbstractSocket::ConnectedState);
    // Exactly one parse error, from the trailing "{": the binary frame was not parsed as broken
    // JSON either.
    QCOMPARE(log.count("josn解析错误"), 1);
    QVERIFY(!log.contains("不需要的json数据"));
}

QTEST_GUILESS_MAIN(tst_eventWebSocketServer)
#include "tst_eventwebsocketserver.moc"
