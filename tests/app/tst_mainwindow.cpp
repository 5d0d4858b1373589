/*
 * Drives a real MainWindow through Qt Test: its widgets, the scanner its button starts, the lines
 * logged while it is torn down, its state text and the check-page action. PageClient connections
 * to the window's event server play the pages, and a scripted port source installed once for the
 * whole run plays the boards. Each case builds its own window from the shared settings or a copy
 * of them. The ports there are 0, so the system picks free ones and a client has to ask the
 * running server for its port. Network and scan results come through the event loop, so checks on
 * them poll with the QTRY macros.
 */
#include "comscan.h"
#include "eventwebsocketserver.h"
#include "logcapture.h"
#include "mainwindow.h"
#include "pageclient.h"
#include "recordingurlopener.h"
#include "settings.h"

#include "../scan/scriptedportsource.h"
#include "../upload/fakecompileserver.h"

#include <QAction>
#include <QJsonArray>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>
#include <QtTest>

#include <memory>

class tst_MainWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void form();
    void buttonStartsScannerOnce();
    void closingWithoutScannerSkipsItsStop();
    void destructionOrder();
    void stateViewTellsWhatIsGoingOn();
    void stateViewTellsUploadResults();
    void openCheckPage();

private:
    // Filled once in initTestCase and then left alone; the upload case changes a copy, so its
    // compile port does not reach other cases.
    Settings m_settings;
    std::shared_ptr<ScriptedPortSource> m_source;
};

void tst_MainWindow::initTestCase()
{
    m_settings.listenAddresses = {QHostAddress(QHostAddress::LocalHost)};
    m_settings.eventPort = 0;
    m_settings.passthPort = 0;
    m_source = std::make_shared<ScriptedPortSource>();
    // The cases expect this vendor and product pair to be reported as "Uno".
    m_source->setPorts({{"ttyACM0", "/dev/ttyACM0", 0x2341, 0x0043}});
    PortSource::setInstance(m_source);
}

void tst_MainWindow::cleanupTestCase()
{
    PortSource::setInstance(nullptr);
}

void tst_MainWindow::form()
{
    MainWindow window(m_settings);
    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(window.windowTitle(), QString("MainWindow"));
    QCOMPARE(window.size(), QSize(400, 300));
    const QList<QPushButton *> buttons = window.findChildren<QPushButton *>();
    // findChildren searches the whole widget tree, so a second QPushButton anywhere in the window
    // fails this check. Tool bar actions do not count, as Qt shows them as QToolButtons.
    QCOMPARE(buttons.size(), 1);
    QPushButton *button = buttons.first();
    QCOMPARE(button->objectName(), QString("pushButton"));
    QCOMPARE(button->text(), QString("start websocket"));
    QCOMPARE(button->geometry(), QRect(140, 90, 121, 23));
    QCOMPARE(button->parentWidget(), window.centralWidget());
    QVERIFY(button->isEnabled());
    QVERIFY(window.statusBar()->currentMessage().isEmpty());
    QVERIFY(window.findChild<QToolBar *>("mainToolBar"));
    // The event channel is up as soon as the window is built, while the scanner stays null until
    // it is started.
    QVERIFY(window.eventServer()->isListening());
    QVERIFY(!window.scanner());
}

void tst_MainWindow::buttonStartsScannerOnce()
{
    MainWindow window(m_settings);
    PageClient page;
    QVERIFY(page.open(loopbackUrl(window.eventServer()->serverPort())));
    // The client can see its handshake finish before the server has counted it, so the count is
    // polled.
    QTRY_COMPARE(window.eventServer()->clientCount(), 1);

    QPushButton *button = window.findChild<QPushButton *>("pushButton");
    QTest::mouseClick(button, Qt::LeftButton);
    comScan *scanner = window.scanner();
    QVERIFY(scanner);
    QVERIFY(!button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton); // disabled: nothing happens
    // The same pointer as before shows that the second click neither replaced nor dropped the
    // scanner.
    QCOMPARE(window.scanner(), scanner);

    // Connected before the press, the page hears nothing until the first pass.
    QVERIFY(page.messages().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(page.messages().size(), 1, 10000);
    const QJsonObject message = page.messages().first();
    QCOMPARE(message.value("funcKey").toString(), QString("refreshComList"));
    QCOMPARE(message.value("data").toArray().at(0).toObject().value("boardName").toString(),
             QString("Uno"));

    // A second page's arrival re-sends the list to both, straight from the scanner.
    PageClient second;
    QVERIFY(second.open(loopbackUrl(window.eventServer()->serverPort())));
    // The newcomer goes from 0 to 1 message and the first page from 1 to 2, so one arrival sends
    // one list to each page.
    QTRY_COMPARE(second.messages().size(), 1);
    QTRY_COMPARE(page.messages().size(), 2);
}

void tst_MainWindow::closingWithoutScannerSkipsItsStop()
{
    // The capture has to start before the window and outlive it, since the destructor's line is
    // written only when the inner scope ends.
    LogCapture log;
    {
        MainWindow window(m_settings);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.close();
        QVERIFY(!window.isVisible());
        QVERIFY(!window.scanner());
    }
    QVERIFY(log.contains("~MainWindow"));
    QVERIFY(!log.contains("~comScan"));
}

void tst_MainWindow::destructionOrder()
{
    LogCapture log;
    {
        MainWindow window(m_settings);
        window.startScanner();
    }
    QStringList order;
    for (const QString &line : log.lines()) {
        // Only destructor lines matter here; those naming a Client are dropped because the
        // expected list covers just the window, its servers and the scanner.
        if (line.startsWith(QLatin1Char('~')) && !line.contains("Client"))
            order.append(line);
    }
    QStringList expected{"~MainWindow", "~eventWebSocketServer"};
#ifdef BOARDLINK_HAVE_PASSTH
    // Builds with the second channel log one more destructor, between the event server and the
    // scanner.
    expected.append("~passthWebSocketServer");
#endif
    // The scanner has to go last, after the servers; a change in how the window owns or deletes
    // its parts shows up here.
    expected.append("~comScan");
    QCOMPARE(order, expected);
}

void tst_MainWindow::stateViewTellsWhatIsGoingOn()
{
    MainWindow window(m_settings);
    QVERIFY(window.stateText().contains("Ports: not scanned yet"));
    QVERIFY(window.stateText().contains("Pages (event channel): none"));

    // Held by pointer so that the case can end the connection midway with reset(). The origin
    // given here is the text the window lists for the page.
    auto page = std::make_unique<PageClient>("http://localhost:8080");
    QVERIFY(page->open(loopbackUrl(window.eventServer()->serverPort())));
    QTRY_VERIFY(window.stateText().contains("Pages (event channel): http://localhost:8080"));

    window.startScanner();
    QTRY_VERIFY_WITH_TIMEOUT(window.stateText().contains("Ports: ttyACM0 (Uno)"), 10000);

    page.reset(); // the page leaves
    QTRY_VERIFY(window.stateText().contains("Pages (event channel): none"));
}

void tst_MainWindow::stateViewTellsUploadResults()
{
    FakeCompileServer compiler;
    // A compiler message instead of a build makes the upload fail while compiling, so the case
    // needs no board.
    compiler.setReply(FakeCompileServer::text("sketch.ino:1: error: expected ';'"));
    Settings settings = m_settings;
    settings.compilePort = compiler.port();
    settings.buildDir = QDir::tempPath();

    {
        MainWindow window(settings);
        PageClient page;
        QVERIFY(page.open(loopbackUrl(window.eventServer()->serverPort())));
        // The sketch travels as Base64 text, and the empty interface is what the state text later
        // shows as "(no port)".
        page.sendJson({{"funcKey", "burnToboard"},
                       {"board", "Uno"},
                       {"interface", ""},
                       {"interfaceType", "serial"},
                       {"code", QString(QByteArray("void setup(){}").toBase64())},
                       {"burnType", 1}});
        QTRY_COMPARE_WITH_TIMEOUT(page.messagesWithKey("burnToboard").size(), 1, 20000);
        QTRY_VERIFY(window.stateText().contains("Last results:"));
        // One copy serves the checks below, so they judge the same moment and a failure prints the
        // text it looked at.
        const QString text = window.stateText();
        QVERIFY2(text.contains("Uno on (no port): fail"), qPrintable(text));
        QVERIFY2(text.contains("expected ';'"), qPrintable(text)); // the compiler's detail
        QVERIFY(!text.contains("Uploading"));
    }
}

void tst_MainWindow::openCheckPage()
{
    // Records the URLs it is asked to open, so the click below can be checked without starting a
    // browser.
    auto opener = std::make_shared<RecordingUrlOpener>();
    UrlOpener::setInstance(opener);
    MainWindow window(m_settings);
    window.show();
    // A child of a hidden window is never visible, so without showing the window the "not visible"
    // check below would prove nothing.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QAction *action = window.openCheckPageAction();
    QCOMPARE(action->text(), QString("Open check page"));
    auto *toolBar = window.findChild<QToolBar *>("mainToolBar");
    QVERIFY(toolBar->actions().contains(action));
    // This is the tool button Qt made for the action, which lets the case click what a user would
    // click.
    QWidget *button = toolBar->widgetForAction(action);
    QVERIFY(button);
    QVERIFY(!button->isVisible()); // no check page served

    const QUrl url("http://127.0.0.1:1236/");
    window.setCheckPageUrl(url);
    QTRY_VERIFY(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(opener->opened(), QList<QUrl>{url});

    // An empty URL takes the page back, and the button goes with it.
    window.setCheckPageUrl(QUrl());
    QTRY_VERIFY(!button->isVisible());
    UrlOpener::setInstance(nullptr);
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
