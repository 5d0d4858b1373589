/*
 * Walks the numeric entries under the proc root and compares what their descriptors point at with
 * the stat data of the device. of() does the walk and fills a Result; the Result's own methods
 * only search that list, so they tell what held when of() ran. A device that cannot be stat'ed, a
 * proc root that does not open and a platform other than Unix all give an empty Result, the same
 * as a port nobody holds.
 */
#include "portholders.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// The same file: a device node by its device number (any name or link of it),
// anything else by its inode. Pseudo-terminals are numbered per devpts
// instance, so another container's /dev/pts/5 has this one's number: theirs
// must be on the same instance as well.
bool sameFile(const struct stat &a, const struct stat &b)
{
    if (S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) {
        constexpr unsigned kFirstPtyMajor = 136, kLastPtyMajor = 143; // Unix98 slaves
        const bool pty = S_ISCHR(a.st_mode) && major(a.st_rdev) >= kFirstPtyMajor
                         && major(a.st_rdev) <= kLastPtyMajor;
        // A second node made with the number of /dev/ttyUSB0 matches though its inode differs; a
        // block and a character device with equal numbers do not.
        return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev
               && (!pty || a.st_dev == b.st_dev);
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Keeps out names such as "self", a link to the reader's own directory, which would list that
// process twice.
bool isPid(const char *name)
{
    if (!*name)
        return false;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// Empty when the process ended since the walk saw it; its holder is then listed with the pid
// alone.
QString commandName(const QString &procRoot, const QByteArray &pid)
{
    QFile comm(procRoot + QLatin1Char('/') + QString::fromLatin1(pid) + QStringLiteral("/comm"));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}
#endif

} // namespace

PortHolders::PortHolders(QString procRoot)
    : m_procRoot(std::move(procRoot))
{}

PortHolders::Result PortHolders::of(const QString &device) const
{
    Result result;
#ifdef Q_OS_UNIX
    struct stat target;
    if (::stat(QFile::encodeName(device).constData(), &target) != 0)
        return result;
    const QByteArray root = QFile::encodeName(m_procRoot);
    DIR *proc = ::opendir(root.constData());
    if (!proc)
        return result;
    const qint64 self = ::getpid();
    while (const dirent *process = ::readdir(proc)) {
        if (!isPid(process->d_name))
            continue;
        const QByteArray pid(process->d_name);
        const QByteArray fdPath = root + '/' + pid + "/fd";
        DIR *fds = ::opendir(fdPath.constData());
        if (!fds) {
            if (errno == EACCES)
                ++result.unseen;
            continue; // else it ended meanwhile
        }
        bool holds = false;
        while (const dirent *fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            struct stat open;
            const QByteArray link = fdPath + '/' + fd->d_name;
            // stat on the fd entry follows it to the open file. One match is enough, so a process
            // with several descriptors on the port is listed once.
            if (::stat(link.constData(), &open) == 0 && sameFile(open, target)) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds)
            continue;
        Holder holder;
        holder.pid = pid.toLongLong();
        holder.name = commandName(m_procRoot, pid);
        holder.self = holder.pid == self;
        result.holders.append(holder);
    }
    ::closedir(proc);
#else
    Q_UNUSED(device)
#endif
    return result;
}

bool PortHolders::Result::heldByOthers() const
{
    return firstOther().pid != 0;
}

bool PortHolders::Result::heldBySelf() const
{
    for (const Holder &holder : holders) {
        if (holder.self)
            return true;
    }
    return false;
}

PortHolders::Holder PortHolders::Result::firstOther() const
{
    for (const Holder &holder : holders) {
        if (!holder.self)
            return holder;
    }
    return Holder();
}
