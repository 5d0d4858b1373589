#pragma once

#include <QMainWindow>

namespace Ui {
class MainWindow;
}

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
    ~MainWindow() override;

    // What the button does; the headless agent calls it at once.
    void startScanner();

    eventWebSocketServer *eventServer() const { return server; }
    passthWebSocketServer *passthServer() const { return server2; }
    comScan *scanner() const { return comScanThread; }

protected:
    void closeEvent(QCloseEvent *event) override;

private Q_SLOTS:
    void on_pushButton_clicked();

private:
    Ui::MainWindow *ui = nullptr;
    eventWebSocketServer *server = nullptr;
    passthWebSocketServer *server2 = nullptr;
    comScan *comScanThread = nullptr;
};
