#pragma once

#include <QList>
#include <QString>

// The processes that have a device open, found as fuser finds them: every
// open file of every process in /proc whose target is the same device node.
// A process whose files this user may not look at (another user's, without
// root) cannot be named; they are counted instead.
class PortHolders
{
public:
    struct Holder
    {
        qint64 pid = 0;
        QString name; // the process's command name (/proc/<pid>/comm)
        bool self = false;
    };
    struct Result
    {
        QList<Holder> holders;
        int unseen = 0; // processes whose open files could not be read

        bool heldByOthers() const;
        bool heldBySelf() const;
        // The first holder that is not this process, or an empty one.
        Holder firstOther() const;
    };

    explicit PortHolders(QString procRoot = QStringLiteral("/proc"));

    Result of(const QString &device) const;

private:
    QString m_procRoot;
};
