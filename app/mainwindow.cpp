#include "mainwindow.h"

#include "comscan.h"
#include "eventwebsocketserver.h"
#include "settings.h"
#include "ui_mainwindow.h"

#ifdef BOARDLINK_HAVE_PASSTH
#include "passthwebsocketserver.h"
#endif

#include <QDebug>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    const Settings &settings = Settings::current();
    server = new eventWebSocketServer(settings.eventPort);
#ifdef BOARDLINK_HAVE_PASSTH
    server2 = new passthWebSocketServer(settings.passthPort);
#endif
}

MainWindow::~MainWindow()
{
    qDebug("~MainWindow");
    delete ui;
    ui = nullptr;
    delete server;
    server = nullptr;
#ifdef BOARDLINK_HAVE_PASSTH
    delete server2;
    server2 = nullptr;
#endif
    if (comScanThread) {
        comScanThread->stop();
        // Blocks without spinning until the last pass has ended.
        comScanThread->wait();
        delete comScanThread;
        comScanThread = nullptr;
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    Q_UNUSED(event)
    close();
}

void MainWindow::on_pushButton_clicked()
{
    startScanner();
}

void MainWindow::startScanner()
{
    if (comScanThread)
        return;
    comScanThread = new comScan();
    connect(comScanThread, &comScan::comSend, server, &eventWebSocketServer::onComScanRecv);
    connect(server, &eventWebSocketServer::comGet, comScanThread, &comScan::onComGetRecv);
    comScanThread->start();
    ui->pushButton->setEnabled(false);
}
