#pragma once

#include <QList>
#include <QString>

// Who asks to open a device: a user with the groups of this session and the
// groups the user database gives. The two differ when the user was added to a
// group after logging in. Tests hand in any identity, root's checks apart.
struct Identity
{
    quint32 uid = 0;
    QString name;
    QList<quint32> sessionGroups;    // the process's: what the kernel checks
    QList<quint32> configuredGroups; // the user database's: what a new login gets

    bool isRoot() const { return uid == 0; }

    // This process's user.
    static Identity current();
    static QString groupName(quint32 gid);
    static QString userName(quint32 uid);
};
