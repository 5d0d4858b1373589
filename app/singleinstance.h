#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

// One agent per user and pair of ports. The first start holds a lock file and
// a local socket beside it; a later start finds the lock, asks the running
// agent to show itself through the socket, and leaves. A lock left behind by
// a crash names a process that no longer exists, and is taken over. The
// command line's page commands ask the running agent, through the same
// socket, to read its allowed pages again.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // `key` names the instance, e.g. from the ports it serves.
    explicit SingleInstance(const QString &key, QObject *parent = nullptr);

    // True when this process is now the one instance. False when another one
    // runs; runningPid() then names it.
    bool claim();
    qint64 runningPid() const { return m_runningPid; }
    // Asks the running instance to show its window; true once it has read the request.
    bool askRunningToShow(int timeoutMs = 3000);
    // Asks the running instance to read the allowed pages again; true once
    // it has done so (it answers each request before it closes the socket).
    // Needs no claim().
    bool askRunningToReloadOrigins(int timeoutMs = 3000);
    // The process named in the lock file, whether or not it still runs; 0
    // for none. Read without taking the lock.
    qint64 lockHolder() const;

    static QString keyFor(quint16 eventPort, quint16 passthPort);

Q_SIGNALS:
    void showRequested();
    // Connected directly, so that the request is done when the asker hears back.
    void reloadOriginsRequested();

private:
    bool ask(const QByteArray &request, int timeoutMs);
    void onConnection();

    QString m_path; // the folder and key, without the ending
    QString m_socketName;
    QString m_lockPath;
    QLockFile m_lock;
    QLocalServer m_server;
    qint64 m_runningPid = 0;
};
