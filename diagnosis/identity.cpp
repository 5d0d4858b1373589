/*
 * Fills an Identity from two sources: the process's own credentials give the uid and session
 * groups, the user database the name and configured groups. The static look-ups turn ids into
 * names and fall back to the number as text.
 */
#include "identity.h"

#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>
#endif

// The re-entrant look-ups: diagnoses run on several upload threads at once.
#ifdef Q_OS_UNIX
namespace {

constexpr size_t kBufferSize = 16384;

bool lookUpUser(uid_t uid, passwd *entry, std::vector<char> *buffer)
{
    // The entry's strings point into this buffer, so the caller must keep it alive while reading
    // them.
    buffer->resize(kBufferSize);
    passwd *result = nullptr;
    // An unknown uid also returns 0, but leaves result null.
    return ::getpwuid_r(uid, entry, buffer->data(), buffer->size(), &result) == 0 && result;
}

} // namespace
#endif

Identity Identity::current()
{
    Identity who;
#ifdef Q_OS_UNIX
    who.uid = ::geteuid();
    // A size of 0 only asks for the count.
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(qMax(count, 0)));
    if (count > 0 && ::getgroups(count, groups.data()) == count) {
        for (gid_t gid : groups)
            who.sessionGroups.append(gid);
    }
    // POSIX leaves open whether getgroups() includes the effective group.
    if (!who.sessionGroups.contains(::getegid()))
        who.sessionGroups.append(::getegid());

    passwd entry{};
    std::vector<char> buffer;
    // With no database entry both group lists are the same, so a new login is never suggested as
    // the cure.
    if (!lookUpUser(who.uid, &entry, &buffer)) {
        who.name = QString::number(who.uid);
        who.configuredGroups = who.sessionGroups;
        return who;
    }
    who.name = QString::fromLocal8Bit(entry.pw_name);
#ifdef Q_OS_LINUX
    int found = 64;
    std::vector<gid_t> configured(static_cast<size_t>(found));
    // If 64 places are too few, the call fails and puts the number needed in found, which sizes
    // the second try. On success found is the number filled in.
    if (::getgrouplist(entry.pw_name, entry.pw_gid, configured.data(), &found) < 0) {
        configured.resize(size_t(found));
        if (::getgrouplist(entry.pw_name, entry.pw_gid, configured.data(), &found) < 0)
            found = 0;
    }
    for (int i = 0; i < found; ++i)
        who.configuredGroups.append(configured[size_t(i)]);
#else
    who.configuredGroups = who.sessionGroups; // BSD's getgrouplist takes other types
#endif
#endif
    return who;
}

QString Identity::groupName(quint32 gid)
{
#ifdef Q_OS_UNIX
    group entry{};
    group *result = nullptr;
    std::vector<char> buffer(kBufferSize);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) == 0 && result)
        return QString::fromLocal8Bit(entry.gr_name);
#endif
    return QString::number(gid);
}

QString Identity::userName(quint32 uid)
{
#ifdef Q_OS_UNIX
    passwd entry{};
    std::vector<char> buffer;
    if (lookUpUser(uid, &entry, &buffer))
        return QString::fromLocal8Bit(entry.pw_name);
#endif
    return QString::number(uid);
}
