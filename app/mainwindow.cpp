/*
 * Joins the channel servers, the port scanner and the page questions to one window. Signals from
 * them update m_state, and showState() renders it into the read-only view and emits
 * stateChanged(). Refused origins go out as originRefused, which askWith() feeds to PageQuestions;
 * its question comes back as a dialog, or as questionWaiting while the window is hidden. The
 * servers run from construction, while the scanner waits for startScanner().
 */
#include "mainwindow.h"

#include "allowpagedialog.h"
#include "applog.h"
#include "pagequestions.h"

#include "allowedorigins.h"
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
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolBar>
#include <QToolButton>

MainWindow::MainWindow(QWidget *parent)
    : MainWindow(Settings(), parent)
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
    // The window and its servers share this one list through the shared pointer, so a page
    // forgotten in the menu is gone from the list the servers were given.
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
                // Back to -1 so that toText() drops the progress line; the finished upload now
                // shows among the results instead.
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
    // An empty URL is not valid, so the action stays hidden until a check page has started.
    setCheckPageUrl(QUrl());

    m_forgetMenu = new QMenu(this);
    m_forgetButton = new QToolButton(this);
    m_forgetButton->setObjectName(QStringLiteral("forgetPage"));
    m_forgetButton->setText(QStringLiteral("Forget page"));
    m_forgetButton->setMenu(m_forgetMenu);
    m_forgetButton->setPopupMode(QToolButton::InstantPopup);
    ui->mainToolBar->addWidget(m_forgetButton);
    connect(allowedOrigins(), &AllowedOrigins::changed, this, &MainWindow::showAllowedPages);

    // Below the button, read-only: what is going on.
    m_stateView = new QPlainTextEdit(ui->centralWidget);
    m_stateView->setObjectName(QStringLiteral("stateView"));
    m_stateView->setReadOnly(true);
    m_stateView->setFrameShape(QFrame::NoFrame);
    m_stateView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Both calls come last: they need the view, and showAllowedPages() also needs the forget menu
    // and button made above.
    placeStateView();
    showAllowedPages();
}

MainWindow::~MainWindow()
{
    qCDebug(lcApp, "~MainWindow");
    // This frees the holder of the pointers, not the widgets, which belong to the window and live
    // until its base destructor. A signal from a server being deleted below can therefore still
    // write to the state view.
    delete ui;
    ui = nullptr;
    delete server;
    server = nullptr;
#ifdef BOARDLINK_HAVE_PASSTH
    delete server2;
    server2 = nullptr;
#endif
    // Null when the scanner was never started. Otherwise the order is stop, wait, delete, as a
    // thread must not be destroyed while it runs.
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
    // With a tray icon, closing just hides the window, and the channels and scanner go on.
    if (m_hideOnClose) {
        event->ignore();
        hide();
        return;
    }
    close();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // A question that came while the window was hidden is asked now.
    if (m_questions && !m_questions->current().isEmpty())
        showQuestion();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    placeStateView();
}

void MainWindow::placeStateView()
{
    // A resize can arrive before the constructor has made the view.
    if (!m_stateView)
        return;
    const int top = ui->pushButton->geometry().bottom() + 8;
    const QRect area = ui->centralWidget->rect();
    // Leaves 8 pixels at the left and right and 4 below. With the button's bottom at 40 and an
    // area of 400 by 300, top is 48 and the view 384 by 248. qMax keeps a very small window from
    // giving a negative size.
    m_stateView->setGeometry(8, top, qMax(0, area.width() - 16), qMax(0, area.height() - top - 4));
}

void MainWindow::setCheckPageUrl(const QUrl &url)
{
    m_checkPageUrl = url;
    m_openCheckPage->setVisible(url.isValid());
}

PageQuestions *MainWindow::pageQuestions() const
{
    return m_questions;
}

void MainWindow::askWith(PageQuestions *questions)
{
    // The first non-null object stays for good; a second call would otherwise connect the signals
    // twice. A null one, as in a headless run, leaves refusals without a question.
    if (m_questions || !questions)
        return;
    m_questions = questions;
    connect(this, &MainWindow::originRefused, questions, &PageQuestions::knock);
    connect(questions, &PageQuestions::asking, this, &MainWindow::onAsking);
    connect(questions, &PageQuestions::waitingChanged, this, [this, questions] {
        m_state.waitingPages = questions->waiting();
        showState();
    });
}

void MainWindow::onAsking(const QString &origin)
{
    // A dialog over a hidden window would come out of nowhere, so the signal lets others, such as
    // a tray icon, tell the user. showEvent() asks later.
    if (isVisible())
        showQuestion();
    else
        Q_EMIT questionWaiting(origin);
}

void MainWindow::showQuestion()
{
    const QString origin = m_questions ? m_questions->current() : QString();
    // The question may have been settled meanwhile, or none was ever set up.
    if (origin.isEmpty())
        return;
    // A repeated call for the same origin brings the open dialog forward instead of stacking
    // another.
    if (!m_questionDialog || m_questionDialog->origin() != origin) {
        m_questionDialog = new AllowPageDialog(origin, this);
        connect(m_questionDialog, &AllowPageDialog::answered, m_questions, &PageQuestions::answer);
    }
    m_questionDialog->show();
    m_questionDialog->raise();
    m_questionDialog->activateWindow();
}

void MainWindow::showAllowedPages()
{
    const QList<AllowedOrigins::Entry> entries = allowedOrigins()->entries();
    // Rebuilt from scratch, so text and menu match the list after any change. Clearing the menu
    // also deletes the actions it owns, and their connections with them.
    m_state.allowedPages.clear();
    m_forgetMenu->clear();
    for (const AllowedOrigins::Entry &entry : entries) {
        const QString described = QStringLiteral("%1 (%2)").arg(
                entry.origin, AllowedOrigins::sourceName(entry.source));
        m_state.allowedPages.append(described);
        // The administrator's and this run's command line's stay listed, so
        // the user sees why the page is allowed, but cannot be forgotten here.
        QAction *forget = m_forgetMenu->addAction(described);
        forget->setEnabled(entry.source == AllowedOrigins::Source::User);
        // Copied for the lambda, which runs long after the loop's entry is gone.
        const QString origin = entry.origin;
        // Queued: the change rebuilds this menu, which must not delete the
        // action while it is being triggered.
        connect(
                forget,
                &QAction::triggered,
                this,
                [this, origin] {
                    QString error;
                    if (!allowedOrigins()->forget(origin, &error))
                        qCWarning(lcApp).noquote() << "cannot forget" << origin << "-" << error;
                },
                Qt::QueuedConnection);
    }
    m_forgetButton->setEnabled(!entries.isEmpty());
    showState();
}

QString MainWindow::stateText() const
{
    return m_stateView->toPlainText();
}

void MainWindow::showState()
{
    const QString text = m_state.toText();
    // setPlainText() resets the cursor, selection and scroll position, so unchanged text is left
    // alone. The signal below goes out either way.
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
    // One scanner per window: a click after a start from main() changes nothing.
    if (comScanThread)
        return;
    comScanThread = new comScan();
    connect(comScanThread, &comScan::comSend, server, &eventWebSocketServer::onComScanRecv);
    connect(server, &eventWebSocketServer::comGet, comScanThread, &comScan::onComGetRecv);
    // With the window as context, a list emitted in the scanner's thread is queued to the
    // window's, where touching widgets is allowed.
    connect(comScanThread, &comScan::comSend, this, [this](const QStringList &list) {
        m_state.ports = list;
        showState();
    });
    // Started after the connections, so the first list cannot be missed.
    comScanThread->start();
    ui->pushButton->setEnabled(false);
    // From here an empty port list reads "none" instead of the hint to press the button.
    m_state.scanning = true;
    showState();
}
