#pragma once

#include "autostartentry.h"

#include <QIcon>
#include <QObject>
#include <QString>

#include <memory>

class MainWindow;
class QAction;
class QMenu;
class QSystemTrayIcon;
struct AgentState;

// The agent in the desktop's tray: the icon and its tooltip tell the state,
// the menu shows the window, opens the check page and the log, switches the
// login autostart and quits. A question about a refused page is announced by
// a notification; clicking it, or the menu's entry, opens the question.
class TrayIcon : public QObject
{
    Q_OBJECT
public:
    enum class Look { Idle, Ready, Busy, Failed };

    TrayIcon(MainWindow *window, const QString &logFile, QObject *parent = nullptr);
    ~TrayIcon() override;

    // What the tooltip says and the icon shows for a state.
    static QString toolTipFor(const AgentState &state);
    static Look lookFor(const AgentState &state);
    static QIcon iconFor(Look look);

    QMenu *menu() const { return m_menu.get(); }
    QSystemTrayIcon *icon() const { return m_icon; }
    // The menu's entry for the open question; null when nobody is asked.
    QAction *answerAction() const { return m_answer; }

private:
    void update();
    void showWindow();

    MainWindow *m_window;
    QString m_logFile;
    AutostartEntry m_autostart;
    std::unique_ptr<QMenu> m_menu; // a QMenu cannot have a QObject parent
    QSystemTrayIcon *m_icon = nullptr;
    QAction *m_startAtLogin = nullptr;
    QAction *m_answer = nullptr; // only when the window asks about pages
};
