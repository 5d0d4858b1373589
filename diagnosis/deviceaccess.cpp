/*
 * Works out read and write access from a node's stat data and ACL, without opening the node. of()
 * gathers the facts, with readAcl() fetching the raw attribute and parseAcl() decoding it, and
 * evaluate() judges them for the given identity. Because evaluate() takes plain values, a made-up
 * mode, owner and ACL can be judged as well as a real node.
 */
#include "deviceaccess.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/xattr.h>
#endif

#include <cstring>

namespace {

constexpr quint16 kRead = 4;
constexpr quint16 kWrite = 2;

quint16 modeBits(quint32 mode, int shift)
{
    // Shift 6 picks the owner's bits, 3 the group's and 0 the others': 0640 gives 6, 4 and 0.
    return quint16((mode >> shift) & 7);
}

// POSIX ACL check order: owner, named user, owning and named groups, other.
// Named users and all groups are limited by the mask when there is one.
quint16 grantedBits(quint32 mode,
                    quint32 ownerUid,
                    quint32 groupGid,
                    const QList<DeviceAccess::AclEntry> &acl,
                    const Identity &who)
{
    using Entry = DeviceAccess::AclEntry;
    // The first class that matches decides, even if a later one would grant more: under mode 0060
    // the owner gets 0.
    if (who.uid == ownerUid)
        return modeBits(mode, 6);
    // 7 changes nothing when the ACL has no mask entry.
    quint16 mask = 7;
    for (const Entry &entry : acl) {
        if (entry.tag == Entry::Mask)
            mask = entry.perm;
    }
    for (const Entry &entry : acl) {
        // An entry of 6 under a mask of 4 grants 4.
        if (entry.tag == Entry::User && entry.id == who.uid)
            return entry.perm & mask;
    }
    bool inAnyGroup = false;
    quint16 groupBits = 0;
    // Without an ACL the mode's group bits are the owning group's; with one
    // they are its mask, and the owning group's entry is in the ACL.
    quint16 owningFromAcl = modeBits(mode, 3);
    for (const Entry &entry : acl) {
        if (entry.tag == Entry::GroupObj)
            owningFromAcl = entry.perm;
    }
    if (who.sessionGroups.contains(groupGid)) {
        inAnyGroup = true;
        groupBits |= owningFromAcl;
    }
    for (const Entry &entry : acl) {
        if (entry.tag == Entry::Group && who.sessionGroups.contains(entry.id)) {
            inAnyGroup = true;
            groupBits |= entry.perm;
        }
    }
    // Membership alone ends the search: a member whose groups grant nothing is refused here and
    // does not fall through to the others' bits.
    if (inAnyGroup)
        return groupBits & mask;
    return modeBits(mode, 0);
}

} // namespace

DeviceAccess DeviceAccess::evaluate(quint32 mode,
                                    quint32 ownerUid,
                                    quint32 groupGid,
                                    const QList<AclEntry> &acl,
                                    const Identity &who)
{
    DeviceAccess access;
    access.exists = true;
    access.mode = mode;
    access.ownerUid = ownerUid;
    access.groupGid = groupGid;
    access.ownerName = Identity::userName(ownerUid);
    access.groupName = Identity::groupName(groupGid);
    // Both flags concern the owning group only; a named group in the ACL shows up in readable and
    // writable instead.
    access.inGroupNow = who.sessionGroups.contains(groupGid);
    access.inGroupAfterLogin = who.configuredGroups.contains(groupGid);
    for (const AclEntry &entry : acl)
        access.aclNamesUser
                = access.aclNamesUser || (entry.tag == AclEntry::User && entry.id == who.uid);
    // Root passes every read and write check on a device node.
    const quint16 bits
            = who.isRoot() ? quint16(7) : grantedBits(mode, ownerUid, groupGid, acl, who);
    access.readable = bits & kRead;
    access.writable = bits & kWrite;
    return access;
}

DeviceAccess DeviceAccess::of(const QString &path, const Identity &who)
{
#ifdef Q_OS_UNIX
    // stat() follows links, so a link is judged by the node it leads to. On failure the default
    // object says that nothing exists and nothing is allowed.
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return DeviceAccess();
    return evaluate(info.st_mode, info.st_uid, info.st_gid, readAcl(path), who);
#else
    Q_UNUSED(path)
    Q_UNUSED(who)
    DeviceAccess access;
    // Without Unix modes access counts as granted, so PortDiagnosis::permission() finds nothing to
    // report.
    access.exists = access.readable = access.writable = true;
    return access;
#endif
}

QList<DeviceAccess::AclEntry> DeviceAccess::readAcl(const QString &path)
{
#ifdef Q_OS_LINUX
    const QByteArray name = QFile::encodeName(path);
    char buffer[4096];
    const ssize_t size
            = ::getxattr(name.constData(), "system.posix_acl_access", buffer, sizeof buffer);
    // With no attribute to read the list is empty, and evaluate() goes by the mode alone.
    if (size <= 0)
        return {};
    return parseAcl(QByteArray(buffer, int(size)));
#else
    Q_UNUSED(path)
    return {};
#endif
}

// Linux's xattr form: a little-endian version 2, then 8-byte entries of
// tag (16 bits), permissions (16 bits) and id (32 bits).
QList<DeviceAccess::AclEntry> DeviceAccess::parseAcl(const QByteArray &xattr)
{
    QList<AclEntry> entries;
    // The quint8 casts stop a byte of 0x80 or more from being sign-extended into the upper bits.
    const auto u16
            = [&](int at) { return quint16(quint8(xattr[at]) | quint8(xattr[at + 1]) << 8); };
    const auto u32 = [&](int at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    // The size is tested first so that u32(0) has its four bytes to read. A valid size is 4 + 8n,
    // such as 44 for five entries.
    if (xattr.size() < 4 || u32(0) != 2 || (xattr.size() - 4) % 8 != 0)
        return entries;
    // The bytes 02 00 06 00 e8 03 00 00 become tag User, permissions 6 and id 1000.
    for (int at = 4; at + 8 <= xattr.size(); at += 8) {
        AclEntry entry;
        entry.tag = u16(at);
        entry.perm = u16(at + 2);
        entry.id = u32(at + 4);
        entries.append(entry);
    }
    return entries;
}

QString DeviceAccess::modeText() const
{
#ifdef Q_OS_UNIX
    QString text(10, QLatin1Char('-'));
    if (S_ISCHR(mode))
        text[0] = QLatin1Char('c');
    else if (S_ISBLK(mode))
        text[0] = QLatin1Char('b');
    else if (S_ISDIR(mode))
        text[0] = QLatin1Char('d');
    const char letters[] = "rwxrwxrwx";
    // The tested bit moves from the owner's read (0400) down to the others' execute (0001), so
    // permissions 0660 give "rw-rw----".
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400u >> i))
            text[i + 1] = QLatin1Char(letters[i]);
    }
    return text;
#else
    return QString();
#endif
}
