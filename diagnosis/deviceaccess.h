#pragma once

#include "identity.h"

#include <QList>
#include <QString>

// Whether a user may read and write a device node, decided as the kernel
// decides it from the node's mode, owner, group and access ACL (where a udev
// uaccess tag gives the user at the seat an entry of their own), and the
// facts a fix needs: the group, and whether the user is in it now or only
// after logging in again. Decided for any identity, so that a test running as
// root can still ask for a user's view.
class DeviceAccess
{
public:
    // One entry of a POSIX access ACL, as Linux stores it.
    struct AclEntry
    {
        enum Tag : quint16 {
            UserObj = 0x01,
            User = 0x02,
            GroupObj = 0x04,
            Group = 0x08,
            Mask = 0x10,
            Other = 0x20
        };
        quint16 tag = 0;
        quint16 perm = 0; // 4 read, 2 write, 1 execute
        quint32 id = 0;   // the user or group of User and Group entries
    };

    bool exists = false;
    bool readable = false;
    bool writable = false;
    quint32 mode = 0; // st_mode
    quint32 ownerUid = 0;
    quint32 groupGid = 0;
    QString ownerName;
    QString groupName;
    bool inGroupNow = false;        // the session has the device's group
    bool inGroupAfterLogin = false; // the user database gives it
    bool aclNamesUser = false;      // an ACL entry names this user (uaccess)

    bool allowed() const { return readable && writable; }
    // "crw-rw----", as ls shows it.
    QString modeText() const;

    static DeviceAccess of(const QString &path, const Identity &who);
    static DeviceAccess evaluate(quint32 mode,
                                 quint32 ownerUid,
                                 quint32 groupGid,
                                 const QList<AclEntry> &acl,
                                 const Identity &who);
    // The node's access ACL; empty when it has none beyond its mode.
    static QList<AclEntry> readAcl(const QString &path);
    static QList<AclEntry> parseAcl(const QByteArray &xattr);
};
