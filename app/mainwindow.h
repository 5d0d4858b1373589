#pragma once

#include "agentstate.h"

#include <QMainWindow>

#include <memory>

class QPlainTextEdit;

namespace Ui {
class MainWindow;
}

class AllowedOrigins;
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
    // With the agent's settings; the form above reads the process's.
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

Q_SIGNALS:
    // After every change of state().
    void stateChanged();
    // Either channel refused a page from `origin` (see WebSocketListener).
    void originRefused(const QString &origin);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private Q_SLOTS:
    void on_pushButton_clicked();

private:
    Ui::MainWindow *ui = nullptr;
    eventWebSocketServer *server = nullptr;
    passthWebSocketServer *server2 = nullptr;
    comScan *comScanThread = nullptr;

    void showState();
    void placeStateView();

    std::shared_ptr<AllowedOrigins> m_allowedOrigins;
    AgentState m_state;
    QPlainTextEdit *m_stateView = nullptr; // a child of the central widget
    bool m_hideOnClose = false;
};
