/*
 * Checks a MainWindow's passth server from the outside: a PageClient connects over loopback, asks
 * for a pseudo-terminal to be opened and reads back what the device sends. One test does this
 * before and after startScanner(); the other destroys the window while the page is still connected
 * and checks the order of the logged destructor lines. Both share m_settings, which initTestCase()
 * fills before the first MainWindow is built.
 */
#include "logcapture.h"
#include "mainwindow.h"
#include "pageclient.h"
#include "passthwebsocketserver.h"
#include "ptydevice.h"
#include "settings.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>

class tst_passthMainWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void channelWorksBeforeAndAfterScannerStarts();
    void passthServerGoesAfterEventServer();

private:
    static bool openAndStream(quint16 port, PtyDevice &device, int id);

    Settings m_settings;
};

void tst_passthMainWindow::initTestCase()
{
    // Port 0 leaves the choice of a free port to the system, so the tests must ask serverPort()
    // for the real number.
    m_settings.eventPort = 0;
    m_settings.passthPort = 0;
    m_settings.listenAddresses = {QHostAddress(QHostAddress::LocalHost)};
    PtyDevice::listLiveDevices();
}

bool tst_passthMainWindow::openAndStream(quint16 port, PtyDevice &device, int id)
{
    PageClient page;
    if (!page.open(loopbackUrl(port)))
        return false;
    page.sendJson({{"funcKey", "openSerial"},
                   {"port", device.portName()},
                   {"baudRate", 9600},
                   {"id", id}});
    if (!QTest::qWaitFor([&] { return !page.messages().isEmpty(); }, 20000)
        || page.messages().first().value("result").toString() != "ok" || !device.send("hi"))
        return false;
    // Serial bytes reach the page as base64: "hi" is 0x68 0x69, which encodes to "aGk=".
    return QTest::qWaitFor([&] { return page.messagesWithKey("serialData").size() == 1; }, 20000)
           && page.messagesWithKey("serialData").first().value("message").toString() == "aGk=";
}

void tst_passthMainWindow::channelWorksBeforeAndAfterScannerStarts()
{
    MainWindow window(m_settings);
    QVERIFY(window.passthServer());
    QVERIFY(window.passthServer()->isListening());
    PtyDevice device;
    QVERIFY(openAndStream(window.passthServer()->serverPort(), device, 1));
    window.startScanner();
    QVERIFY(openAndStream(window.passthServer()->serverPort(), device, 2));
}

void tst_passthMainWindow::passthServerGoesAfterEventServer()
{
    auto window = std::make_unique<MainWindow>(m_settings);
    window->startScanner();
    PtyDevice device;
    PageClient page;
    QVERIFY(page.open(loopbackUrl(window->passthServer()->serverPort())));
    page.sendJson({{"funcKey", "openSerial"}, {"port", device.portName()}, {"id", 3}});
    QTRY_COMPARE(page.messages().size(), 1);

    LogCapture log;
    window.reset();
    const QStringList order{"~MainWindow",
                            "~eventWebSocketServer",
                            "~passthWebSocketServer",
                            "~passthSocketClient",
                            "~serial",
                            "~comScan"};
    // Each search starts just after the previous hit, so unrelated lines may lie in between, but a
    // line that is missing or came too early leaves next no greater than at.
    int at = -1;
    for (const QString &line : order) {
        const int next = log.indexOf(line, at + 1);
        QVERIFY2(next > at, qPrintable(line + " out of order: " + log.lines().join(" | ")));
        at = next;
    }
    // Opening the port again shows that the destroyed window has let go of it.
    QSerialPort probe(device.portName());
    QVERIFY(probe.open(QIODevice::ReadWrite));
}

QTEST_MAIN(tst_passthMainWindow)
#include "tst_passthmainwindow.moc"
