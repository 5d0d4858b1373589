#include "mainwindow.h"

#include "applog.h"

#include "channelserver.h"
#include "comscan.h"
#include "eventwebsocketserver.h"
#include "settings.h"
#include "ui_mainwindow.h"
#include "urlopener.h"

#ifdef BOARDLINK_HAVE_PASSTH
#include "passthwebsocketserver.h"
#endif

#include <QAction>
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
    server = new eventWebSocketServer(settings);
#ifdef BOARDLINK_HAVE_PASSTH
    server2 = new passthWebSocketServer(settings);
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

    m_openCheckPage = new QAction(QStringLiteral("Open check page"), this);
    m_openCheckPage->setObjectName(QStringLiteral("openCheckPage"));
    connect(m_openCheckPage, &QAction::triggered, this, [this] {
        if (!UrlOpener::instance()->open(m_checkPageUrl))
            qCWarning(lcApp).noquote() << "cannot open the check page" << m_checkPageUrl.toString();
    });
    ui->mainToolBar->addAction(m_openCheckPage);
    setCheckPageUrl(QUrl());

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

void MainWindow::setCheckPageUrl(const QUrl &url)
{
    m_checkPageUrl = url;
    m_openCheckPage->setVisible(url.isValid());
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
