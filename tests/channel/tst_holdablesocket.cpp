/*
 * Measures how many unread bytes pile up in the socket under an accepted WebSocket while a page
 * sends without pause. A listener and a page share one event loop here: the page queues all its
 * messages, the listener's side counts and checks them, and a timer and the message handler both
 * record the highest fill seen. The peak is judged against the row's limit only after the last
 * message is in.
 */
#include "holdablesocket.h"
#include "pageclient.h"
#include "websocketlistener.h"

#include <QPointer>
#include <QTimer>
#include <QWebSocket>
#include <QtTest>

#include <algorithm>
#include <memory>

class tst_HoldableSocket : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readAheadStaysBounded_data();
    void readAheadStaysBounded();
};

void tst_HoldableSocket::readAheadStaysBounded_data()
{
    QTest::addColumn<int>("messageSize");
    QTest::addColumn<int>("count");
    // The most the socket may hold: its bound, or one frame and a step more.
    QTest::addColumn<qint64>("most");
    constexpr int kMiB = 1024 * 1024;
    // 512 messages of 16 KiB make 8 MiB in all.
    QTest::newRow("many small messages") << 16 * 1024 << 512 << HoldableSocket::kReadAhead;
    QTest::newRow("messages far larger than the read-ahead")
            << 3 * kMiB << 3 << 3 * kMiB + 2 * HoldableSocket::kReadAhead;
    QTest::newRow("one message near the largest allowed")
            << 15 * kMiB << 1 << 15 * kMiB + 2 * HoldableSocket::kReadAhead;
}

// A page that sends faster than its messages are taken leaves the rest in
// the kernel's buffers and its own, not in the agent's memory; messages of
// any allowed size still arrive whole.
void tst_HoldableSocket::readAheadStaysBounded()
{
    QFETCH(int, messageSize);
    QFETCH(int, count);
    QFETCH(qint64, most);
    WebSocketListener::Options options;
    options.addresses = {QHostAddress(QHostAddress::LocalHost)};
    WebSocketListener listener("test", options);
    QVERIFY(listener.isListening());
    std::unique_ptr<QWebSocket> accepted;
    QPointer<HoldableSocket> under;
    int received = 0;
    bool intact = true;
    qint64 mostAhead = 0;
    const auto lookAhead = [&] {
        // Null until a page has connected. Naming QTcpSocket in the call skips virtual dispatch,
        // so it is that class's own count that is read.
        if (under)
            mostAhead = std::max(mostAhead, under->QTcpSocket::bytesAvailable());
    };
    connect(&listener, &WebSocketListener::newConnection, this, [&] {
        accepted.reset(listener.nextPendingConnection());
        under = HoldableSocket::under(accepted.get());
        connect(accepted.get(), &QWebSocket::textMessageReceived, this, [&](const QString &text) {
            lookAhead();
            // The letter tells the messages' order: number 0 is all "a", number 25 all "z", number
            // 26 "a" again. Only the length and both ends are compared.
            intact = intact && text.size() == messageSize
                     && text.front() == QChar(u'a' + received % 26) && text.back() == text.front();
            ++received;
        });
    });
    // Samples between messages too, since a large one fills the socket for a while before
    // textMessageReceived is emitted.
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, lookAhead);
    watch.start(1);

    PageClient page;
    QVERIFY(page.open(loopbackUrl(listener.serverPort())));
    QTRY_VERIFY(under);
    for (int i = 0; i < count; ++i)
        page.sendText(QString(messageSize, QChar(u'a' + i % 26)));
    QTRY_COMPARE_WITH_TIMEOUT(received, count, 120000);
    QVERIFY(intact);
    QVERIFY2(mostAhead <= most, qPrintable(QString::number(mostAhead)));
}

QTEST_MAIN(tst_HoldableSocket)
#include "tst_holdablesocket.moc"
