/*
 * Gives a child process a root folder that shows a chosen set of paths. plan() runs in the parent
 * and turns the paths into an ordered list of steps with ready-made strings; enter() runs in the
 * child and replays them on a fresh tmpfs, which then becomes the root. probe() forks a trial
 * child to learn which kind of namespace works, and mode() keeps the answer for the public
 * constructor. plan() must have succeeded before enter(), which takes its stage, working directory
 * and id maps from it.
 */
#include "mountjail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Compares whole path parts: "/usr/lib/gcc" is beneath "/usr/lib", but "/usr/lib64" is not, thanks
// to the added slash. A path is beneath itself, and "/" has its own case because adding a slash
// would give "//".
bool beneath(const QString &path, const QString &folder)
{
    return path == folder || folder == QLatin1String("/")
           || path.startsWith(folder + QLatin1Char('/'));
}

// Writes everything in one call, as the kernel wants for the id maps in /proc; a short write
// counts as failure. errno survives the close() because enterNamespace() looks at it.
bool writeText(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return written == ssize_t(text.size());
}

// A link's own text, as readlink gives it (relative ones stay relative).
QByteArray linkText(const QString &path)
{
    QByteArray text(4096, '\0');
    const ssize_t length
            = ::readlink(QFile::encodeName(path).constData(), text.data(), size_t(text.size()));
    // A length equal to the buffer's may mean a text cut short, so it is dropped like a failed
    // readlink; plan() skips links with an empty text.
    return length > 0 && length < text.size() ? text.left(int(length)) : QByteArray();
}

} // namespace

struct MountJail::Mode
{
    bool usable = false;
    bool ownUsers = false;
    QString reason;
};

const MountJail::Mode &MountJail::mode()
{
    static Mode found;
    static std::once_flag once;
    std::call_once(once, [] {
        // Root has the right to mount already; others (and a root without
        // it, in a container) need a user namespace of their own.
        if (::geteuid() == 0)
            found = probe(false);
        if (!found.usable) {
            const Mode asUser = probe(true);
            // When both trials fail for root, the first one's reason is kept.
            if (asUser.usable || ::geteuid() != 0)
                found = asUser;
        }
    });
    return found;
}

MountJail::MountJail()
    : m_ownUsers(mode().ownUsers)
{}

bool MountJail::available(QString *reason)
{
    if (reason)
        *reason = mode().reason;
    return mode().usable;
}

bool MountJail::plan(const QStringList &paths,
                     const QString &stage,
                     const QString &workingDirectory,
                     QString *error)
{
    QStringList bound;
    QList<QPair<QString, QByteArray>> links;
    for (const QString &given : paths) {
        const QString path = QDir::cleanPath(given);
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        // A link such as /bin with the text usr/bin gives two entries: the link itself, and its
        // final target /usr/bin to be mounted.
        if (info.isSymLink()) {
            links.append({path, linkText(path)});
            bound.append(info.canonicalFilePath());
        } else {
            bound.append(path);
        }
    }
    bound.sort();
    bound.removeDuplicates();
    // A folder inside another one is seen already, and a mount point made
    // for it would be made in the real folder.
    QStringList outer;
    for (const QString &path : qAsConst(bound)) {
        if (outer.isEmpty() || !beneath(path, outer.last()))
            outer.append(path);
    }
    const QString root = QDir::cleanPath(stage);
    for (const QString &path : qAsConst(outer)) {
        if (beneath(path, root)) {
            *error = QStringLiteral("the compile's root %1 lies inside %2").arg(root, path);
            return false;
        }
    }
    QSet<QString> made;
    // Plans the folders above `path`, outermost first since mkdir makes one level at a time: for
    // /usr/lib/gcc these are /usr and /usr/lib. `made` keeps a folder shared by several paths from
    // being planned twice.
    const auto makeParents = [&](const QString &path) {
        QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        parts.removeLast();
        QString folder;
        for (const QString &part : qAsConst(parts)) {
            folder += QLatin1Char('/') + part;
            if (!made.contains(folder)) {
                made.insert(folder);
                m_steps.push_back(
                        {Step::Folder, QFile::encodeName(root + folder).toStdString(), {}});
            }
        }
    };
    for (const QString &path : qAsConst(outer)) {
        makeParents(path);
        made.insert(path);
        const std::string inside = QFile::encodeName(root + path).toStdString();
        // A mount point has to be of its source's kind: a folder for a folder, an empty file for a
        // file or a device such as /dev/null.
        m_steps.push_back({QFileInfo(path).isDir() ? Step::Folder : Step::File, inside, {}});
        // The folder the root is staged in is seen without what is mounted
        // there: an empty folder, not the root inside itself.
        m_steps.push_back({beneath(root, path) ? Step::BindAlone : Step::Bind,
                           inside,
                           QFile::encodeName(path).toStdString()});
    }
    for (const auto &link : qAsConst(links)) {
        const bool seen = std::any_of(outer.cbegin(), outer.cend(), [&](const QString &folder) {
            return beneath(link.first, folder);
        });
        if (seen || link.second.isEmpty())
            continue;
        makeParents(link.first);
        m_steps.push_back({Step::Link,
                           QFile::encodeName(root + link.first).toStdString(),
                           link.second.toStdString()});
    }
    m_stage = QFile::encodeName(root).toStdString();
    m_workingDirectory = QFile::encodeName(workingDirectory).toStdString();
    // A map line holds the id inside, the id outside and a count, so user 1000 gets "1000 1000 1".
    // The ids are read before the new namespace exists, as an unmapped user has another id there.
    m_uidMap = std::to_string(::getuid()) + ' ' + std::to_string(::getuid()) + " 1\n";
    m_gidMap = std::to_string(::getgid()) + ' ' + std::to_string(::getgid()) + " 1\n";
    return true;
}

bool MountJail::enterNamespace() const
{
    if (!m_ownUsers)
        return ::unshare(CLONE_NEWNS) == 0;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    // Only the compile's own user and group, as they are outside.
    const int saved = errno;
    // Without extra rights the kernel takes a gid_map only after setgroups is denied. A missing
    // setgroups file is no failure, and the errno it leaves is put back.
    if (!writeText("/proc/self/setgroups", "deny") && errno != ENOENT)
        return false;
    errno = saved;
    return writeText("/proc/self/uid_map", m_uidMap) && writeText("/proc/self/gid_map", m_gidMap);
}

bool MountJail::stepsDone() const
{
    for (const Step &step : m_steps) {
        bool done = true;
        switch (step.kind) {
        case Step::Folder:
            done = ::mkdir(step.path.c_str(), 0755) == 0 || errno == EEXIST;
            break;
        case Step::File: {
            const int fd = ::open(step.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            done = fd >= 0 && ::close(fd) == 0;
            break;
        }
        case Step::Link:
            done = ::symlink(step.source.c_str(), step.path.c_str()) == 0;
            break;
        case Step::Bind:
        case Step::BindAlone:
            done = ::mount(step.source.c_str(),
                           step.path.c_str(),
                           nullptr,
                           step.kind == Step::Bind ? MS_BIND | MS_REC : MS_BIND,
                           nullptr)
                   == 0;
            break;
        }
        if (!done)
            return false;
    }
    return true;
}

// Each call relies on the one before, and the chain ends at the first failure, when the child may
// be half moved and should not go on to exec. pivot_root works on "." and so needs the chdir to
// the stage first. The working directory is looked up last, in the new root, so it must be visible
// there.
bool MountJail::enter() const
{
    // Private first: nothing mounted here may show in the server's world.
    return enterNamespace() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
           && ::mount("tmpfs", m_stage.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m")
                      == 0
           && stepsDone()
           && ::chdir(m_stage.c_str()) == 0
           // The old root goes on top of the new one, and is then let go.
           && ::syscall(SYS_pivot_root, ".", ".") == 0 && ::umount2(".", MNT_DETACH) == 0
           && ::chdir(m_workingDirectory.c_str()) == 0;
}

MountJail::Mode MountJail::probe(bool ownUsers)
{
    Mode result;
    result.ownUsers = ownUsers;
    const QTemporaryDir stage;
    // The private constructor matters here: the public one asks mode(), which is itself waiting
    // for this trial.
    MountJail jail(ownUsers);
    QString error;
    if (!stage.isValid()
        || !jail.plan({QStringLiteral("/dev/null")}, stage.path(), QStringLiteral("/"), &error)) {
        result.reason = error.isEmpty() ? QStringLiteral("no folder to try it in") : error;
        return result;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        result.reason = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    // The child leaves by _exit, so its copy of `stage` does not delete the parent's folder. errno
    // travels as the exit code, which has 8 bits: values outside 1 to 255 become EPERM, as 0 would
    // read as success. ENOTEMPTY stands for a jail that lacks /dev/null or still shows /etc.
    if (child == 0) {
        // In the jail only /dev/null is there.
        if (!jail.enter())
            ::_exit(errno > 0 && errno < 256 ? errno : EPERM);
        ::_exit(::access("/dev/null", F_OK) == 0 && ::access("/etc", F_OK) != 0 ? 0 : ENOTEMPTY);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.usable = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!result.usable)
        result.reason = WIFEXITED(status)
                                ? QString::fromLocal8Bit(std::strerror(WEXITSTATUS(status)))
                                : QStringLiteral("the trial ended by a signal");
    return result;
}
