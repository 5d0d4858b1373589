#pragma once

#include "agentstate.h"
#include "allowpagedialog.h"

#include <QMainWindow>
#include <QPointer>
#include <QUrl>

#include <memory>

class QAction;
class QMenu;
class QPlainTextEdit;
class QToolButton;

namespace Ui {
class MainWindow;
}

class AllowedOrigins;
class PageQuestions;
class Settings;
class comScan;
class eventWebSocketServer;
class passthWebSocketServer;

// The agent's only window. It owns both channels from start-up on and the
// port scanner once "start websocket" has been pressed.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    // With the agent's settings; the form above has the defaults.
    explicit MainWindow(const Settings &settings, QWidget *parent = nullptr);
    ~MainWindow() override;

    // What the button does; the headless agent calls it at once.
    void startScanner();

    eventWebSocketServer *eventServer() const { return server; }
    passthWebSocketServer *passthServer() const { return server2; }
    comScan *scanner() const { return comScanThread; }
    // The pages allowed besides this machine's own, which both channels
    // consult on every handshake. Never null.
    AllowedOrigins *allowedOrigins() const { return m_allowedOrigins.get(); }
    // What the window shows below the button.
    const AgentState &state() const { return m_state; }
    QString stateText() const;
    // In the tray the agent lives on when its window is closed.
    void setHideOnClose(bool hide) { m_hideOnClose = hide; }
    // Where the check page is served; an empty URL (no page) hides the action
    // that opens it.
    void setCheckPageUrl(const QUrl &url);
    QUrl checkPageUrl() const { return m_checkPageUrl; }
    // "Open check page", in the tool bar; the tray's menu shares it.
    QAction *openCheckPageAction() const { return m_openCheckPage; }

    // From now on the user is asked, through `questions`, about the pages the
    // channels refuse: the window shows their dialog and lists the pages
    // waiting. The agent makes them where it is put together; headless,
    // nobody is asked. Not owned; the window forgets them when they go.
    void askWith(PageQuestions *questions);
    PageQuestions *pageQuestions() const;
    // Opens the dialog of the open question, or raises it; nothing when no
    // question is open.
    void showQuestion();
    AllowPageDialog *questionDialog() const { return m_questionDialog; }
    // "Forget page" in the tool bar: an entry for each allowed page, of
    // which only the user's own can be forgotten.
    QMenu *forgetMenu() const { return m_forgetMenu; }

Q_SIGNALS:
    // After every change of state().
    void stateChanged();
    // Either channel refused a page from `origin` (see WebSocketListener).
    void originRefused(const QString &origin);
    // A question opened while the window is hidden; the tray announces it.
    void questionWaiting(const QString &origin);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private Q_SLOTS:
    void on_pushButton_clicked();

private:
    Ui::MainWindow *ui = nullptr;
    eventWebSocketServer *server = nullptr;
    passthWebSocketServer *server2 = nullptr;
    comScan *comScanThread = nullptr;

    void showState();
    void placeStateView();
    void showAllowedPages();
    void onAsking(const QString &origin);

    std::shared_ptr<AllowedOrigins> m_allowedOrigins;
    AgentState m_state;
    QPlainTextEdit *m_stateView = nullptr; // a child of the central widget
    bool m_hideOnClose = false;
    QAction *m_openCheckPage = nullptr;
    QUrl m_checkPageUrl;
    QMenu *m_forgetMenu = nullptr;         // owned by the window
    QToolButton *m_forgetButton = nullptr; // in the tool bar
    QPointer<PageQuestions> m_questions;   // once asked for
    QPointer<AllowPageDialog> m_questionDialog;
};
