/*
 * Follows an origin that is not on the allowed list through PageQuestions, the window's dialog and
 * the tray's entry, then checks the answer both in the running window and in the list file it
 * leaves. A refused handshake becomes a waiting question. When its turn comes, `asking` is
 * emitted: a shown window opens an AllowPageDialog, a hidden one emits questionWaiting for the
 * tray to announce. makeWindow ties these parts together and keeps the list and the questions in
 * members, which cleanup drops once the case's window is gone. The list files lie in a temporary
 * folder made anew for each case.
 */
#include "allowedorigins.h"
#include "allowpagedialog.h"
#include "eventwebsocketserver.h"
#include "mainwindow.h"
#include "originlistfile.h"
#include "pageclient.h"
#include "pagequestions.h"
#include "settings.h"
#include "trayicon.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {
// Long enough for a loaded machine; a wait ends as soon as its condition holds.
constexpr int kWaitMs = 15000;
} // namespace

// Asking the user about pages the channels refused, from the first refused
// handshake to the next one that gets in.
class tst_PageQuestions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init and cleanup around each data row as well as each case, so no row sees a
    // list or a dialog left by another.
    void init();
    void cleanup();
    void askedAbout_data();
    void askedAbout();
    void answeredInTheDialog_data();
    void answeredInTheDialog();
    void oneQuestionAtATime();
    void windowListsAndForgets();
    void trayAnnounces();

private:
    // A window with its own allowed list; it asks about refused pages.
    // `watch` sees the questions before the window does.
    std::unique_ptr<MainWindow> makeWindow(int intervalMs,
                                           const QStringList &commandLine = {},
                                           const std::function<void(PageQuestions &)> &watch = {});
    // A page from `origin` tries both channels' handshake; true if let in.
    static bool tryHandshake(MainWindow &window, const QString &origin);
    // Null when no dialog is visible and also when two are, so waiting for a dialog fails on a
    // doubled one too.
    static AllowPageDialog *openDialog();
    static QPushButton *button(AllowPageDialog *dialog, const QString &text);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_admin, m_user;
    // The window's questions and their list, made beside it as the agent makes them.
    std::shared_ptr<AllowedOrigins> m_allowed;
    // Built on a bare pointer to m_allowed, so it has to be destroyed before the list is released.
    std::unique_ptr<PageQuestions> m_questions;
};

void tst_PageQuestions::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The paths are only named here. Neither file exists until a case writes it or an answer does.
    m_admin = m_dir->filePath("etc/boardlink/agent.ini");
    m_user = m_dir->filePath("home/boardlink/agent.ini");
}

void tst_PageQuestions::cleanup()
{
    // Questions first, then the list they were built on; the case's window, a local of the test
    // function, is already gone.
    m_questions.reset();
    m_allowed.reset();
    // No dialog of one case may answer the next one's question.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // topLevelWidgets() returns a list of its own, so deleting a dialog here does not disturb
        // the loop. Hidden dialogs are deleted too.
        if (qobject_cast<AllowPageDialog *>(widget))
            delete widget;
    }
}

std::unique_ptr<MainWindow>
tst_PageQuestions::makeWindow(int intervalMs,
                              const QStringList &commandLine,
                              const std::function<void(PageQuestions &)> &watch)
{
    Settings settings;
    settings.listenAddresses = {QHostAddress(QHostAddress::LocalHost)};
    settings.eventPort = 0;
    settings.passthPort = 0;
    settings.pagePort = 0;
    settings.logFile.clear();
    settings.allowedList
            = std::make_shared<AllowedOrigins>(QStringList{m_admin}, m_user, commandLine);
    // The window's settings and the questions share this one list, which is how an answer counts
    // at the next handshake without a restart.
    m_allowed = settings.allowedList;
    // Replaces the questions of any earlier call, so a case should make only one window; a second
    // call would destroy the object the first window asks with.
    m_questions = std::make_unique<PageQuestions>(m_allowed.get(), intervalMs);
    auto window = std::make_unique<MainWindow>(settings);
    if (watch)
        watch(*m_questions);
    // Comes after `watch` because Qt runs directly connected slots in the order they were
    // connected, so the watcher's slot is called before the window's.
    window->askWith(m_questions.get());
    return window;
}

bool tst_PageQuestions::tryHandshake(MainWindow &window, const QString &origin)
{
    // The page lives only for this call, so each call is a new handshake, and a page that was let
    // in is disconnected again on return.
    PageClient page(origin);
    return page.open(loopbackUrl(window.eventServer()->serverPort()));
}

AllowPageDialog *tst_PageQuestions::openDialog()
{
    AllowPageDialog *open = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<AllowPageDialog *>(widget);
        // Only visible dialogs count, so an answered one that has not been deleted yet is passed
        // over.
        if (dialog && dialog->isVisible()) {
            if (open)
                return nullptr; // two at once: never
            open = dialog;
        }
    }
    return open;
}

QPushButton *tst_PageQuestions::button(AllowPageDialog *dialog, const QString &text)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

void tst_PageQuestions::askedAbout_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("asked");

    QTest::newRow("https") << "https://ide.example" << true;
    QTest::newRow("https with a port") << "https://ide.example:8443" << true;
    // Being on loopback does not settle it alone: this address leads to a question, while the
    // localhost row at the end does not.
    QTest::newRow("http on a loopback name") << "http://127.0.0.2:8080" << true;
    QTest::newRow("http elsewhere") << "http://ide.example" << false;
    QTest::newRow("http elsewhere with a port") << "http://ide.example:8080" << false;
    QTest::newRow("null") << "null" << false;
    QTest::newRow("blank") << "" << false;
    // A browser sends the host in lower case and no trailing slash, so this text cannot come from
    // a real Origin header.
    QTest::newRow("not as a browser sends it") << "https://IDE.example/" << false;
    // Matches the entry that askedAbout writes to the user's file before it builds the list.
    QTest::newRow("allowed already") << "https://listed.example" << false;
    QTest::newRow("this computer's") << "http://localhost:8080" << false;
}

void tst_PageQuestions::askedAbout()
{
    QFETCH(QString, origin);
    QFETCH(bool, asked);

    OriginListFile::write(m_user, {"https://listed.example"});
    AllowedOrigins allowed({m_admin}, m_user, {});
    PageQuestions questions(&allowed, 50);
    QSignalSpy asking(&questions, &PageQuestions::asking);
    // The next page knocking is asked about first unless `origin` was.
    questions.knock(origin);
    questions.knock("https://next.example");
    QTRY_COMPARE_WITH_TIMEOUT(asking.size(), 1, kWaitMs);
    QCOMPARE(asking.first().first().toString(), asked ? origin : QString("https://next.example"));
    QCOMPARE(questions.waiting().size(), asked ? 2 : 1);
}

void tst_PageQuestions::answeredInTheDialog_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("Allow") << "Allow" << true;
    QTest::newRow("Deny") << "Deny" << false;
    // Leaving the dialog without choosing, by Escape or by closing it, has to end like Deny.
    QTest::newRow("Escape") << "Escape" << false;
    QTest::newRow("closed") << "close" << false;
}

void tst_PageQuestions::answeredInTheDialog()
{
    QFETCH(QString, how);
    QFETCH(bool, allowed);

    const QString origin("https://ide.example");
    const std::unique_ptr<MainWindow> window = makeWindow(50);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // This refused handshake is the only thing that raises the question; nothing here calls
    // knock() directly.
    QVERIFY(!tryHandshake(*window, origin));

    QTRY_VERIFY_WITH_TIMEOUT(openDialog(), kWaitMs);
    AllowPageDialog *dialog = openDialog();
    QCOMPARE(dialog->text(),
             QString("https://ide.example wants to use the boards on this computer"));
    QVERIFY(button(dialog, "Allow"));
    QVERIFY(button(dialog, "Deny"));
    QTRY_VERIFY_WITH_TIMEOUT(
            window->stateText().contains("Waiting for an answer: https://ide.example"), kWaitMs);
    // The two ways without a button are handled apart; for the others `how` is the button's own
    // text, "Allow" or "Deny".
    if (how == "Escape")
        QTest::keyClick(dialog, Qt::Key_Escape);
    else if (how == "close")
        dialog->close();
    else
        QTest::mouseClick(button(dialog, how), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!openDialog(), kWaitMs);
    QVERIFY(!window->stateText().contains("Waiting for an answer"));

    // The page's next attempt, with no restart.
    QCOMPARE(tryHandshake(*window, origin), allowed);
    // Only an allowed origin is written to the user's file. A denial leaves the list empty and is
    // remembered by the running questions alone.
    QCOMPARE(OriginListFile::read(m_user), allowed ? QStringList{origin} : QStringList());
    // After a restart.
    QCOMPARE(AllowedOrigins({m_admin}, m_user, {}).isAllowed(origin), allowed);
    if (allowed) {
        QVERIFY(window->stateText().contains("Allowed pages: https://ide.example (user)"));
        return;
    }
    // Denied: knocking again asks nothing, another page is asked about.
    QSignalSpy asking(window->pageQuestions(), &PageQuestions::asking);
    // The denied origin has already tried again above, so if it had been queued once more, it and
    // not this one would be named in the first signal.
    QVERIFY(!tryHandshake(*window, "https://other.example"));
    QTRY_COMPARE_WITH_TIMEOUT(asking.size(), 1, kWaitMs);
    QCOMPARE(asking.first().first().toString(), QString("https://other.example"));
}

void tst_PageQuestions::oneQuestionAtATime()
{
    // Long enough to tell a question that waited from one asked the moment the last was answered.
    const int intervalMs = 400;
    QElapsedTimer clock;
    clock.start();
    QList<qint64> askedAt;
    // Stamped before the window opens its dialog, whose cost differs from
    // one question to the next.
    const std::unique_ptr<MainWindow> window
            = makeWindow(intervalMs, {}, [&](PageQuestions &questions) {
                  connect(&questions, &PageQuestions::asking, this, [&] {
                      askedAt.append(clock.elapsed());
                  });
              });
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    const QStringList origins{
            "https://a.example", "https://b.example", "https://c.example", "https://d.example"};
    for (const QString &origin : origins) {
        QVERIFY(!tryHandshake(*window, origin));
        QVERIFY(!tryHandshake(*window, origin)); // a page retrying is still one question
    }
    // Eight handshakes leave four questions, listed in the order in which the origins first
    // knocked.
    QTRY_VERIFY_WITH_TIMEOUT(
            window->stateText().contains("Waiting for an answer: " + origins.join(", ")), kWaitMs);

    // Denied as soon as asked: the next question still waits out the interval.
    for (const QString &origin : origins) {
        QTRY_VERIFY_WITH_TIMEOUT(openDialog(), kWaitMs);
        QCOMPARE(openDialog()->origin(), origin);
        QCOMPARE(askedAt.size(), origins.indexOf(origin) + 1);
        QTest::mouseClick(button(openDialog(), "Deny"), Qt::LeftButton);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!window->stateText().contains("Waiting for an answer"), kWaitMs);
    QCOMPARE(askedAt.size(), origins.size());
    // Starts at 1 because the first question has none before it. With an interval of 400 a gap of
    // 399 still passes.
    for (int i = 1; i < askedAt.size(); ++i)
        // Both ends are read in whole milliseconds.
        QVERIFY2(askedAt.at(i) - askedAt.at(i - 1) >= intervalMs - 1,
                 qPrintable(QString("question %1 came %2 ms after the one before")
                                    .arg(i)
                                    .arg(askedAt.at(i) - askedAt.at(i - 1))));

    // However many pages knock, only so many wait.
    PageQuestions questions(window->allowedOrigins(), 60000);
    // Nobody answers these and the interval is a minute, so the count depends on the knocks alone:
    // three times as many different origins as may wait.
    for (int i = 0; i < 3 * PageQuestions::kMaxWaiting; ++i)
        questions.knock(QString("https://p%1.example").arg(i));
    QCOMPARE(questions.waiting().size(), PageQuestions::kMaxWaiting);
    // One allowed meanwhile, from elsewhere, waits no more.
    QVERIFY(window->allowedOrigins()->allow("https://p3.example", nullptr));
    QCOMPARE(questions.waiting().size(), PageQuestions::kMaxWaiting - 1);
    QVERIFY(!questions.waiting().contains("https://p3.example"));
}

void tst_PageQuestions::windowListsAndForgets()
{
    // Both files are written before makeWindow builds the list from them. The window then names
    // the source of each origin: administrator, user or command line, in that order.
    OriginListFile::write(m_admin, {"https://school.example"});
    OriginListFile::write(m_user, {"https://ide.example", "https://old.example"});
    const std::unique_ptr<MainWindow> window = makeWindow(50, {"https://cli.example"});
    QVERIFY(window->stateText().contains(
            "Allowed pages: https://school.example (administrator), https://ide.example (user), "
            "https://old.example (user), https://cli.example (command line)"));
    // Hidden, the window still lists the page that waits.
    QVERIFY(!tryHandshake(*window, "https://new.example"));
    QTRY_VERIFY_WITH_TIMEOUT(
            window->stateText().contains("Waiting for an answer: https://new.example"), kWaitMs);

    // QMap sorts its keys, so the comparison below does not depend on the order of the menu; the
    // expected texts are therefore alphabetical.
    QMap<QString, QAction *> entries;
    for (QAction *action : window->forgetMenu()->actions())
        entries.insert(action->text(), action);
    QCOMPARE(entries.keys(),
             (QStringList{"https://cli.example (command line)",
                          "https://ide.example (user)",
                          "https://old.example (user)",
                          "https://school.example (administrator)"}));
    // Only the user's own entries can be forgotten here; the administrator's and the command
    // line's are listed but disabled.
    QVERIFY(!entries.value("https://school.example (administrator)")->isEnabled());
    QVERIFY(!entries.value("https://cli.example (command line)")->isEnabled());
    // Triggering the disabled entry must change nothing, which the administrator's file, read back
    // below, confirms.
    entries.value("https://school.example (administrator)")->trigger();
    entries.value("https://ide.example (user)")->trigger();

    QTRY_VERIFY_WITH_TIMEOUT(!window->stateText().contains("https://ide.example"), kWaitMs);
    QVERIFY(window->stateText().contains(
            "Allowed pages: https://school.example (administrator), https://old.example (user), "
            "https://cli.example (command line)"));
    QCOMPARE(OriginListFile::read(m_user), QStringList{"https://old.example"});
    QCOMPARE(OriginListFile::read(m_admin), QStringList{"https://school.example"});
    // Forgetting counts at once: the origin just removed is refused by the same running window,
    // while the administrator's is still let in.
    QVERIFY(!tryHandshake(*window, "https://ide.example"));
    QVERIFY(tryHandshake(*window, "https://school.example"));
    // Four entries less the forgotten one. The menu is read again because `entries` holds plain
    // pointers to the earlier actions.
    QCOMPARE(window->forgetMenu()->actions().size(), 3);
}

void tst_PageQuestions::trayAnnounces()
{
    const std::unique_ptr<MainWindow> window = makeWindow(50);
    window->setHideOnClose(true);
    // Built on a bare pointer to the window and declared after it, so it is destroyed first.
    TrayIcon tray(window.get(), QString());
    QAction *answer = tray.answerAction();
    QVERIFY(answer);
    QVERIFY(!answer->isVisible());
    QVERIFY(tray.menu()->actions().contains(answer));
    QSignalSpy announced(window.get(), &MainWindow::questionWaiting);

    // Hidden, the window does not ask; the menu's entry or the notification does.
    using Open = std::function<void()>;
    // Both ways must open the same dialog. The notification's click is imitated by emitting the
    // icon's signal, so no desktop notification has to appear.
    const QList<QPair<QString, Open>> ways{
            {"https://menu.example", [answer] { answer->trigger(); }},
            {"https://notice.example", [&tray] { Q_EMIT tray.icon()->messageClicked(); }}};
    for (const auto &way : ways) {
        QVERIFY(!tryHandshake(*window, way.first));
        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, kWaitMs);
        // takeFirst() empties the spy, so the next round can again wait for a count of 1.
        QCOMPARE(announced.takeFirst().first().toString(), way.first);
        // Announcing is all a hidden window does; the dialog has to wait for the user to act.
        QVERIFY(!openDialog());
        QVERIFY(answer->isVisible());
        QCOMPARE(answer->text(), QString("Allow or deny %1…").arg(way.first));
        way.second();
        // Checked without polling: the dialog must already be open when the trigger or the click
        // returns.
        QVERIFY(openDialog());
        QCOMPARE(openDialog()->origin(), way.first);
        // Answering takes the question away, which hides the menu entry again and leaves the next
        // round a clean start.
        QTest::mouseClick(button(openDialog(), "Deny"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!openDialog(), kWaitMs);
        QVERIFY(!answer->isVisible());
    }

    // A question waiting when the window is shown is asked at once.
    QVERIFY(!tryHandshake(*window, "https://later.example"));
    QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, kWaitMs);
    // Shown only after the announcement, so the question is known to be waiting already and
    // showing the window is what brings up its dialog.
    window->show();
    QTRY_VERIFY_WITH_TIMEOUT(openDialog(), kWaitMs);
    QCOMPARE(openDialog()->origin(), QString("https://later.example"));
}

QTEST_MAIN(tst_PageQuestions)
#include "tst_pagequestions.moc"
