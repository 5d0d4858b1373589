#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

// One agent per user and pair of ports. The first start holds a lock file and
// a local socket beside it; a later start finds the lock, asks the running
// agent to show itself through the socket, and leaves. A lock left behind by
// a crash names a process that no longer exists, and is taken over.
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

    static QString keyFor(quint16 eventPort, quint16 passthPort);

Q_SIGNALS:
    void showRequested();

private:
    void onConnection();

    QString m_path; // the folder and key, without the ending
    QString m_socketName;
    QString m_lockPath;
    QLockFile m_lock;
    QLocalServer m_server;
    qint64 m_runningPid = 0;
};
