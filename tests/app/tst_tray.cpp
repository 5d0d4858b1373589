/*
 * Checks the tray side of the agent: the autostart override files, the tooltip and icon worked out
 * from an AgentState, hiding in place of closing, and the menu's actions on a real MainWindow. The
 * settings and the scripted port source are shared by all cases, while init gives each case and
 * data row its own XDG_CONFIG_HOME. AutostartEntry finds its files through that variable, so it
 * has to be set before an entry is used. The state rows call TrayIcon's static functions on a
 * state filled by hand; the menu case then shows a live window's changes reaching the same
 * tooltip.
 */
#include "agentstate.h"
#include "autostartentry.h"
#include "eventwebsocketserver.h"
#include "mainwindow.h"
#include "pageclient.h"
#include "recordingurlopener.h"
#include "settings.h"
#include "trayicon.h"

#include "../scan/scriptedportsource.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class tst_Tray : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void autostartOverride();
    void autostartOverrideCannotBeWritten();
    void stateShown_data();
    void stateShown();
    void closingHidesOnlyInTheTray();
    void menu();

private:
    Settings m_settings;
    std::shared_ptr<ScriptedPortSource> m_source;
    // Replaced in init, which also deletes the folder of the case before with whatever overrides
    // it held.
    std::unique_ptr<QTemporaryDir> m_config;
};

void tst_Tray::initTestCase()
{
    m_settings.listenAddresses = {QHostAddress(QHostAddress::LocalHost)};
    m_settings.eventPort = 0;
    m_settings.passthPort = 0;
    // With no log file set, the menu's "Open log" entry is disabled, which menu() relies on.
    m_settings.logFile.clear();
    m_source = std::make_shared<ScriptedPortSource>();
    m_source->setPorts({{"ttyACM0", "/dev/ttyACM0", 0x2341, 0x0043}});
    PortSource::setInstance(m_source);
}

void tst_Tray::cleanupTestCase()
{
    PortSource::setInstance(nullptr);
}

void tst_Tray::init()
{
    // Each case its own config folder, so no case sees another's override.
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    qputenv("XDG_CONFIG_HOME", m_config->path().toUtf8());
}

void tst_Tray::autostartOverride()
{
    const AutostartEntry entry;
    const QString path = m_config->path() + "/autostart/boardlink-agent.desktop";
    QCOMPARE(AutostartEntry::overridePath(), path);
    // No override file exists yet, and that counts as enabled.
    QVERIFY(entry.enabled());

    QString error;
    // Under the XDG autostart rules a user's entry with Hidden=true switches off the system's
    // entry of the same file name. Turning autostart off therefore writes a file, and turning it
    // on again removes it.
    QVERIFY2(entry.setEnabled(false, &error), qPrintable(error));
    QVERIFY(!entry.enabled());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    // The line breaks on both sides make this match a whole line, not part of a longer one.
    QVERIFY(text.contains("\nHidden=true\n"));
    QVERIFY(text.contains("\nExec=boardlink-agent --tray\n"));

    // The compile server's entry follows.
    QFile server(m_config->path() + "/autostart/boardlink-compile-server.desktop");
    QVERIFY(server.open(QIODevice::ReadOnly));
    const QByteArray serverText = server.readAll();
    server.close();
    QVERIFY(serverText.contains("\nHidden=true\n"));
    QVERIFY(serverText.contains("\nExec=compile-server\n"));

    QVERIFY2(entry.setEnabled(true, &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(path));
    // exists() asks the file system by name, so it tells whether the second override was removed
    // along with the first.
    QVERIFY(!server.exists());
    QVERIFY(entry.enabled());
    QVERIFY2(entry.setEnabled(true, &error), qPrintable(error)); // no override: nothing to do

    // A user's own entry of that name that does not hide it leaves it on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    // There is no Hidden key in this text, so the entry counts as enabled: what the file says
    // decides, not that it exists.
    file.write(
            "[Desktop Entry]\nType=Application\nExec=boardlink-agent --tray --event-port 2235\n");
    file.close();
    QVERIFY(entry.enabled());
}

void tst_Tray::autostartOverrideCannotBeWritten()
{
    // The autostart folder's place is taken by a file.
    QFile blocker(m_config->path() + "/autostart");
    // Opening for writing creates an empty plain file, so no folder of that name can be made and
    // the override has nowhere to go.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString error;
    QVERIFY(!AutostartEntry().setEnabled(false, &error));
    QVERIFY2(error.contains(m_config->path() + "/autostart"), qPrintable(error));
    // A failed write leaves autostart on, and the false result with its message is how the caller
    // learns of it.
    QVERIFY(AutostartEntry().enabled());
}

void tst_Tray::stateShown_data()
{
    QTest::addColumn<bool>("scanning");
    QTest::addColumn<int>("pages");
    // -1 stands for no upload running.
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("lastResult");
    QTest::addColumn<QString>("toolTip");
    // The look is carried as an int, so the test data needs no meta-type for the enum.
    QTest::addColumn<int>("look");

    const auto look = [](TrayIcon::Look l) { return int(l); };
    QTest::newRow("not scanning") << false << 0 << -1 << QString()
                                  << "boardlink: not scanning for boards"
                                  << look(TrayIcon::Look::Idle);
    QTest::newRow("ready") << true << 0 << -1 << QString() << "boardlink: ready"
                           << look(TrayIcon::Look::Ready);
    QTest::newRow("one page") << true << 1 << -1 << QString()
                              << "boardlink: ready; 1 page connected"
                              << look(TrayIcon::Look::Ready);
    QTest::newRow("pages") << true << 3 << -1 << "ok"
                           << "boardlink: ready; 3 pages connected" << look(TrayIcon::Look::Ready);
    // A running upload outranks an earlier failure: the last result is "fail", yet the look is
    // Busy and the tooltip gives the percentage.
    QTest::newRow("uploading") << true << 1 << 42 << "fail"
                               << "boardlink: uploading 42 %; 1 page connected"
                               << look(TrayIcon::Look::Busy);
    QTest::newRow("failed") << true << 0 << -1 << "fail"
                            << "boardlink: last upload failed" << look(TrayIcon::Look::Failed);
    // Only a "fail" result turns the icon to Failed; a cancelled upload leaves it Ready.
    QTest::newRow("cancelled is no failure") << true << 0 << -1 << "cancelled"
                                             << "boardlink: ready" << look(TrayIcon::Look::Ready);
}

void tst_Tray::stateShown()
{
    QFETCH(bool, scanning);
    QFETCH(int, pages);
    QFETCH(int, percent);
    QFETCH(QString, lastResult);
    QFETCH(QString, toolTip);
    QFETCH(int, look);

    AgentState state;
    state.scanning = scanning;
    // Three pages become ports 8000, 8001 and 8002. Only their number reaches the tooltip.
    for (int i = 0; i < pages; ++i)
        state.eventPages << QString("http://localhost:%1").arg(8000 + i);
    state.uploadPercent = percent;
    // An empty result means that no upload has ended, so nothing is added to the state.
    if (!lastResult.isEmpty())
        state.addResult({"uno", "ttyACM0", lastResult, "message", "detail", QDateTime()});
    QCOMPARE(TrayIcon::toolTipFor(state), toolTip);
    QCOMPARE(int(TrayIcon::lookFor(state)), look);
    // The rows cover all of Idle, Ready, Busy and Failed, so an icon that cannot be drawn for one
    // of them is caught here.
    QVERIFY(!TrayIcon::iconFor(TrayIcon::lookFor(state)).pixmap(22, 22).isNull());
}

void tst_Tray::closingHidesOnlyInTheTray()
{
    MainWindow inTray(m_settings);
    inTray.setHideOnClose(true);
    inTray.show();
    QVERIFY(inTray.isVisible());
    // QWidget::close() returns false when the close event is ignored, which is how the window
    // stays alive while it disappears.
    QVERIFY(!inTray.close()); // refused: hidden instead
    QVERIFY(!inTray.isVisible());
    QVERIFY(inTray.eventServer()->serverPort() != 0); // the channels live on

    MainWindow plain(m_settings);
    plain.show();
    QVERIFY(plain.close());
    QVERIFY(!plain.isVisible());
}

void tst_Tray::menu()
{
    MainWindow window(m_settings);
    TrayIcon tray(&window, QString());
    QStringList texts;
    for (QAction *action : tray.menu()->actions())
        texts << action->text();
    // The empty text is the separator. An action that is hidden is still listed, so the positions
    // used below hold whether or not a check page is served.
    QCOMPARE(texts,
             (QStringList{
                     "Show window", "Open check page", "Open log", "Start at login", "", "Quit"}));
    const QList<QAction *> actions = tray.menu()->actions();
    QVERIFY(!actions.at(2)->isEnabled()); // no log file to open

    // The check page's entry shows only while a page is served, and opens it.
    QAction *openCheckPage = actions.at(1);
    QVERIFY(!openCheckPage->isVisible());
    auto opener = std::make_shared<RecordingUrlOpener>();
    UrlOpener::setInstance(opener);
    const QUrl url("http://127.0.0.1:1236/");
    window.setCheckPageUrl(url);
    QVERIFY(openCheckPage->isVisible());
    openCheckPage->trigger();
    QCOMPARE(opener->opened(), QList<QUrl>{url});
    UrlOpener::setInstance(nullptr);

    // The tooltip follows the window's state.
    QCOMPARE(tray.icon()->toolTip(), QString("boardlink: not scanning for boards"));
    window.startScanner();
    // Compared at once, so the tooltip has to be up to date when startScanner() returns. The page
    // count below comes over the network and is polled.
    QCOMPARE(tray.icon()->toolTip(), QString("boardlink: ready"));
    PageClient page;
    QVERIFY(page.open(loopbackUrl(window.eventServer()->serverPort())));
    QTRY_COMPARE(tray.icon()->toolTip(), QString("boardlink: ready; 1 page connected"));

    // Start at login: unchecking writes the override, checking removes it.
    QAction *startAtLogin = actions.at(3);
    QVERIFY(startAtLogin->isCheckable());
    // Checked from the start because this case's fresh config folder holds no override.
    QVERIFY(startAtLogin->isChecked());
    // trigger() flips a checkable action before its handler runs, so this first call unchecks it
    // and the next one checks it again.
    startAtLogin->trigger();
    QVERIFY(!AutostartEntry().enabled());
    QVERIFY(QFileInfo::exists(AutostartEntry::overridePath()));
    startAtLogin->trigger();
    QVERIFY(AutostartEntry().enabled());
    QVERIFY(!QFileInfo::exists(AutostartEntry::overridePath()));

    QVERIFY(!window.isVisible());
    actions.at(0)->trigger();
    QVERIFY(window.isVisible());
}

QTEST_MAIN(tst_Tray)
#include "tst_tray.moc"
