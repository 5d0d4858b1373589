/*
 * Shows the agent's state in the system tray and offers its main actions in a menu. The window is
 * the source of everything shown: each stateChanged() leads to update(), which reads the state
 * afresh and derives tool tip and icon from it through static functions. Questions about pages
 * arrive as a menu entry and a message, both of which lead back to the window's showQuestion().
 */
#include "trayicon.h"

#include "agentstate.h"
#include "allowpagedialog.h"
#include "applog.h"
#include "mainwindow.h"
#include "pagequestions.h"
#include "urlopener.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QUrl>

TrayIcon::TrayIcon(MainWindow *window, const QString &logFile, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_logFile(logFile)
    , m_menu(std::make_unique<QMenu>())
    , m_icon(new QSystemTrayIcon(this))
{
    // Looked up once, so the window's askWith() must come before the tray icon is made; otherwise
    // the menu has no entry for questions.
    if (PageQuestions *questions = m_window->pageQuestions()) {
        // The open question, until it is answered.
        m_answer = m_menu->addAction(QString());
        m_answer->setVisible(false);
        connect(m_answer, &QAction::triggered, m_window, &MainWindow::showQuestion);
        // This also fires when only the queue behind the open question changes, which just sets
        // the same text again. After an answer current() is empty, and the entry hides until the
        // next question.
        connect(questions, &PageQuestions::waitingChanged, this, [this, questions] {
            const QString origin = questions->current();
            m_answer->setText(QStringLiteral("Allow or deny %1…").arg(origin));
            m_answer->setVisible(!origin.isEmpty());
        });
    }
    QAction *show = m_menu->addAction(QStringLiteral("Show window"));
    connect(show, &QAction::triggered, this, &TrayIcon::showWindow);
    // The window's own action, not a copy, so hiding it there hides it here too.
    m_menu->addAction(m_window->openCheckPageAction());
    QAction *openLog = m_menu->addAction(QStringLiteral("Open log"));
    openLog->setEnabled(!m_logFile.isEmpty());
    connect(openLog, &QAction::triggered, this, [this] {
        if (!UrlOpener::instance()->open(QUrl::fromLocalFile(m_logFile)))
            qCWarning(lcApp).noquote() << "cannot open the log" << m_logFile;
    });
    m_startAtLogin = m_menu->addAction(QStringLiteral("Start at login"));
    m_startAtLogin->setCheckable(true);
    // Set before toggled() is connected, so that showing the present setting does not write it
    // again.
    m_startAtLogin->setChecked(m_autostart.enabled());
    connect(m_startAtLogin, &QAction::toggled, this, [this](bool on) {
        QString error;
        if (!m_autostart.setEnabled(on, &error)) {
            qCWarning(lcApp).noquote() << "start at login:" << error;
            // Putting the tick back would emit toggled() and run this same handler again.
            const QSignalBlocker blocker(m_startAtLogin);
            m_startAtLogin->setChecked(m_autostart.enabled());
        }
    });
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(QStringLiteral("Quit"));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);

    // The icon does not take ownership of the menu; m_menu keeps it alive.
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon,
            &QSystemTrayIcon::activated,
            this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
                    showWindow();
            });
    connect(m_window, &MainWindow::stateChanged, this, &TrayIcon::update);
    connect(m_window, &MainWindow::questionWaiting, this, [this](const QString &origin) {
        m_icon->showMessage(QStringLiteral("boardlink: allow a page?"),
                            AllowPageDialog::question(origin),
                            QSystemTrayIcon::Information);
    });
    connect(m_icon, &QSystemTrayIcon::messageClicked, m_window, &MainWindow::showQuestion);
    // stateChanged() reports later changes only, so the first tool tip and image are set here,
    // before the icon is shown.
    update();
    m_icon->show();
}

TrayIcon::~TrayIcon() = default;

// The first case that fits wins: a running upload hides an earlier failure, and a failure hides
// that scanning is off. A percentage of 0 already counts as uploading; a negative one means no
// upload. With 40 percent and two pages the result is "boardlink: uploading 40 %; 2 pages
// connected".
QString TrayIcon::toolTipFor(const AgentState &state)
{
    QString text;
    if (state.uploadPercent >= 0)
        text = QStringLiteral("uploading %1 %").arg(state.uploadPercent);
    else if (!state.results.isEmpty() && state.results.first().result == QLatin1String("fail"))
        text = QStringLiteral("last upload failed");
    else if (!state.scanning)
        text = QStringLiteral("not scanning for boards");
    else
        text = QStringLiteral("ready");
    const int pages = state.eventPages.size();
    if (pages > 0)
        text += QStringLiteral("; %1 page%2 connected").arg(pages).arg(pages == 1 ? "" : "s");
    return QStringLiteral("boardlink: ") + text;
}

// Tests in the same order as toolTipFor(), so that colour and text agree; change both together.
TrayIcon::Look TrayIcon::lookFor(const AgentState &state)
{
    if (state.uploadPercent >= 0)
        return Look::Busy;
    if (!state.results.isEmpty() && state.results.first().result == QLatin1String("fail"))
        return Look::Failed;
    return state.scanning ? Look::Ready : Look::Idle;
}

QIcon TrayIcon::iconFor(Look look)
{
    // Drawn, not loaded, so the tray needs no image plugin: the board of the
    // menu icon with a dot in the state's colour.
    QColor dot;
    switch (look) {
    case Look::Idle:
        dot = QColor(0x9e, 0x9e, 0x9e);
        break;
    case Look::Ready:
        dot = QColor(0x3d, 0xd6, 0x6b);
        break;
    case Look::Busy:
        dot = QColor(0x42, 0xa5, 0xf5);
        break;
    case Look::Failed:
        dot = QColor(0xe5, 0x39, 0x35);
        break;
    }
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        // A new pixmap's content is undefined, and the corners outside the rounded board are never
        // painted.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // All shapes below use a 64 by 64 grid. At size 16 the factor is 0.25, so the dot's 28
        // units become 7 pixels; dividing by 64 as an integer would give 0.
        p.scale(size / 64.0, size / 64.0);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1f, 0x6f, 0x8b));
        p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
        p.setBrush(QColor(0x2e, 0x9e, 0x5b));
        p.setPen(QPen(Qt::white, 2.5));
        p.drawRoundedRect(QRectF(8, 10, 48, 40), 5, 5);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1b, 0x1b, 0x1b));
        p.drawRect(QRectF(22, 20, 20, 20));
        p.setBrush(dot);
        p.setPen(QPen(Qt::white, 3));
        // Painted last, so that the dot lies on top of the board's corner.
        p.drawEllipse(QRectF(34, 34, 28, 28));
        // Painting must end before the pixmap is handed to the icon.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void TrayIcon::update()
{
    const AgentState &state = m_window->state();
    m_icon->setToolTip(toolTipFor(state));
    m_icon->setIcon(iconFor(lookFor(state)));
}

void TrayIcon::showWindow()
{
    // Brings back a hidden window as well as a minimized one; raising and activating then put it
    // in front of others where the desktop permits.
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}
