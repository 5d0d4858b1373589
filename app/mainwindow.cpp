#include "mainwindow.h"

#include "applog.h"

#include "allowedorigins.h"
#include "channelserver.h"
#include "comscan.h"
#include "eventwebsocketserver.h"
#include "settings.h"
#include "ui_mainwindow.h"

#ifdef BOARDLINK_HAVE_PASSTH
#include "passthwebsocketserver.h"
#endif

#include <QCloseEvent>
#include <QDebug>
#include <QPlainTextEdit>

MainWindow::MainWindow(QWidget *parent)
    : MainWindow(Settings::current(), parent)
{}

MainWindow::MainWindow(const Settings &settings, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // Settings made by hand bring no live list; one of the command line's
    // kind keeps their origins, so that the window always has one to show.
    Settings withList = settings;
    if (!withList.allowedList)
        withList.allowedList = std::make_shared<AllowedOrigins>(
                QStringList(), QString(), settings.allowedOrigins);
    m_allowedOrigins = withList.allowedList;
    server = new eventWebSocketServer(withList);
    connect(server, &ChannelServer::originRefused, this, &MainWindow::originRefused);
#ifdef BOARDLINK_HAVE_PASSTH
    server2 = new passthWebSocketServer(withList);
    connect(server2, &ChannelServer::originRefused, this, &MainWindow::originRefused);
    connect(server2, &ChannelServer::pagesChanged, this, [this](const QStringList &origins) {
        m_state.passthPages = origins;
        showState();
    });
#endif
    connect(server, &ChannelServer::pagesChanged, this, [this](const QStringList &origins) {
        m_state.eventPages = origins;
        showState();
    });
    connect(server,
            &eventWebSocketServer::uploadProgress,
            this,
            [this](const QString &port, int percent) {
                m_state.uploadPort = port;
                m_state.uploadPercent = percent;
                showState();
            });
    connect(server,
            &eventWebSocketServer::uploadFinished,
            this,
            [this](const QString &board,
                   const QString &port,
                   const QString &result,
                   const QString &message,
                   const QString &detail) {
                m_state.uploadPercent = -1;
                m_state.addResult(
                        {board, port, result, message, detail, QDateTime::currentDateTime()});
                showState();
            });

    // Below the button, read-only: what is going on.
    m_stateView = new QPlainTextEdit(ui->centralWidget);
    m_stateView->setObjectName(QStringLiteral("stateView"));
    m_stateView->setReadOnly(true);
    m_stateView->setFrameShape(QFrame::NoFrame);
    m_stateView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    placeStateView();
    showState();
}

MainWindow::~MainWindow()
{
    qCDebug(lcApp, "~MainWindow");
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
    if (m_hideOnClose) {
        event->ignore();
        hide();
        return;
    }
    close();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    placeStateView();
}

void MainWindow::placeStateView()
{
    if (!m_stateView)
        return;
    const int top = ui->pushButton->geometry().bottom() + 8;
    const QRect area = ui->centralWidget->rect();
    m_stateView->setGeometry(8, top, qMax(0, area.width() - 16), qMax(0, area.height() - top - 4));
}

QString MainWindow::stateText() const
{
    return m_stateView->toPlainText();
}

void MainWindow::showState()
{
    const QString text = m_state.toText();
    if (m_stateView->toPlainText() != text)
        m_stateView->setPlainText(text);
    Q_EMIT stateChanged();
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
    connect(comScanThread, &comScan::comSend, this, [this](const QStringList &list) {
        m_state.ports = list;
        showState();
    });
    comScanThread->start();
    ui->pushButton->setEnabled(false);
    m_state.scanning = true;
    showState();
}
