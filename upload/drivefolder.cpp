/*
 * Reads and writes plain files in one drive folder without being led elsewhere by links. The
 * constructor opens the folder once, and the reading, writing and syncing methods work only while
 * m_fd is not negative. On Unix, names are resolved against the open descriptor and each opened
 * file is checked again through its own; on other systems the checks go by path and m_fd is just a
 * mark.
 */
#include "drivefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#endif

namespace {

QString reasonOf(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Only names in the folder itself: the agent's own, never a path.
bool isPlainName(const QString &name)
{
    // Without this a name such as "../x" would lead openat() out of the folder, since the system
    // resolves separators and dots in it.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
           && name != QLatin1String(".") && name != QLatin1String("..");
}

#ifdef Q_OS_UNIX

template<typename Call>
auto again(Call call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// The reason a name that is there but no regular file cannot be used.
int errorForType(mode_t mode)
{
    if (S_ISLNK(mode))
        return ELOOP;
    if (S_ISDIR(mode))
        return EISDIR;
    return ENXIO;
}

// The folder without following a link in any part of its path: openat2
// refuses one itself where the kernel has it; elsewhere the path must be its
// own canonical form and its last part is opened without following.
int openFolderNoLinks(const QString &root, bool *wasLink)
{
    const QString clean = QDir::cleanPath(root);
    const QByteArray path = QFile::encodeName(clean);
#if defined(Q_OS_LINUX) && defined(SYS_openat2)
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int resolved = int(again(
            [&] { return ::syscall(SYS_openat2, AT_FDCWD, path.constData(), &how, sizeof how); }));
    if (resolved >= 0 || errno == ELOOP) {
        *wasLink = resolved < 0;
        return resolved;
    }
    // These four can mean that the call or its structure is not available here, which says nothing
    // about the folder, so the path check below decides instead.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL)
        return -1; // missing, not a folder, no permission: the same for the fallback
#endif
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    // An empty canonical form goes on to open(), which sets the errno to report. The comparison is
    // textual, so root has to be absolute. Where /media/a links to /mnt/b, /media/a/c becomes
    // /mnt/b/c and counts as a link.
    if (!canonical.isEmpty() && canonical != clean) {
        *wasLink = true;
        errno = ELOOP;
        return -1;
    }
    const int fd = again([&] {
        return ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    *wasLink = fd < 0 && errno == ELOOP;
    return fd;
}

// Whether the open folder is the root of a mounted file system: the kernel
// says so where it can; else its parent is on another device, or is itself.
bool isMountRoot(int fd)
{
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx status = {};
    // The mask tells whether the attribute is filled in at all; without it a clear bit would mean
    // unknown, and the device numbers are compared instead.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0
        && (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return status.stx_attributes & STATX_ATTR_MOUNT_ROOT;
#endif
    struct stat self = {};
    struct stat parent = {};
    if (::fstat(fd, &self) != 0 || ::fstatat(fd, "..", &parent, 0) != 0)
        return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

#endif

} // namespace

DriveFolder::DriveFolder(const QString &root, bool mountPoint)
    : m_root(root)
{
    open(mountPoint);
}

DriveFolder::~DriveFolder()
{
#ifdef Q_OS_UNIX
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

void DriveFolder::refuse(const QString &why)
{
    m_refused = true;
    m_error = why;
}

#ifdef Q_OS_UNIX

void DriveFolder::open(bool mountPoint)
{
    bool wasLink = false;
    const int fd = openFolderNoLinks(m_root, &wasLink);
    if (fd < 0) {
        if (wasLink)
            refuse(QStringLiteral("the drive's folder %1 is, or lies behind, a link to another "
                                  "place; the agent writes only into the drive's own folder")
                           .arg(m_root));
        else {
            // Saved first, because building the message may change errno.
            m_errno = errno;
            m_error = QStringLiteral("the drive's folder %1 cannot be opened (%2)")
                              .arg(m_root, reasonOf(m_errno));
        }
        return;
    }
    if (mountPoint && !isMountRoot(fd)) {
        ::close(fd);
        refuse(QStringLiteral("the folder %1 is not where the drive is mounted (no file system "
                              "is mounted on it); the agent writes only into the drive's own "
                              "folder")
                       .arg(m_root));
        return;
    }
    // Kept open for the object's life: later look-ups stay in this very folder even if its path is
    // renamed or replaced.
    m_fd = fd;
}

std::optional<DriveFolder::File> DriveFolder::read(const QString &name, qint64 limit) const
{
    if (m_fd < 0 || !isPlainName(name))
        return std::nullopt;
    const QByteArray entry = QFile::encodeName(name);
    // Looked at before it is opened: opening a device node can do things.
    struct stat before = {};
    if (::fstatat(m_fd, entry.constData(), &before, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(before.st_mode))
        return std::nullopt;
    // Non-blocking: what is swapped in meanwhile for a FIFO does not hold the open.
    const int fd = again([&] {
        return ::openat(
                m_fd, entry.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (fd < 0)
        return std::nullopt;
    // The entry may have been swapped since the first look; this check is on the file actually
    // open, so its answer holds.
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    File file;
    file.modified = QDateTime::fromMSecsSinceEpoch(
            qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000, Qt::UTC);
    // The limit is held between 0 and 16 MiB, so a negative one gives empty content. With a limit
    // of 100, a 40-byte file fills 40 bytes and truncate() drops the other 60.
    file.content.resize(int(qBound(qint64(0), limit, qint64(16 * 1024 * 1024))));
    qint64 total = 0;
    // One read() may return less than asked, hence the loop. Zero is the end of the file; an error
    // ends it as well, and the bytes before it are returned.
    while (total < file.content.size()) {
        const ssize_t got = again([&] {
            return ::read(fd, file.content.data() + total, size_t(file.content.size() - total));
        });
        if (got <= 0)
            break;
        total += got;
    }
    ::close(fd);
    file.content.truncate(int(total));
    return file;
}

bool DriveFolder::hasFile(const QString &name) const
{
    struct stat status = {};
    return m_fd >= 0 && isPlainName(name)
           && ::fstatat(m_fd, QFile::encodeName(name).constData(), &status, AT_SYMLINK_NOFOLLOW)
                      == 0
           && S_ISREG(status.st_mode);
}

// Returns an emptied file, created if missing, which the caller owns and whose destruction closes
// the descriptor. On failure the pointer is null and *error holds an errno code.
std::unique_ptr<QFile> DriveFolder::openForWriting(const QString &name, int *error) const
{
    *error = 0;
    if (m_fd < 0 || !isPlainName(name)) {
        *error = m_fd < 0 ? EBADF : EINVAL;
        return nullptr;
    }
    const QByteArray entry = QFile::encodeName(name);
    struct stat before = {};
    if (::fstatat(m_fd, entry.constData(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(before.st_mode)) {
            *error = errorForType(before.st_mode);
            return nullptr;
        }
    } else if (errno != ENOENT) {
        *error = errno;
        return nullptr;
    }
    // A link that appears meanwhile fails the open (ELOOP), a FIFO without a
    // reader too (ENXIO); one with a reader, or a device, fails the check.
    const int fd = again([&] {
        // There is no O_TRUNC here: the file is emptied only after the check below has shown it to
        // be a regular one.
        return ::openat(m_fd,
                        entry.constData(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        0666);
    });
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = ::fstat(fd, &status) != 0 ? errno : errorForType(status.st_mode);
        ::close(fd);
        return nullptr;
    }
    // O_NONBLOCK served only the open. F_SETFL ignores the access mode and clears that flag, so
    // later writes behave as usual.
    if (::fcntl(fd, F_SETFL, O_WRONLY) != 0 || again([&] { return ::ftruncate(fd, 0); }) != 0) {
        *error = errno;
        ::close(fd);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    // QFile takes over the descriptor only when open() succeeds, so the failure branch closes it
    // itself. Unbuffered sends each write straight to the system, where its error shows at once.
    if (!file->open(
                fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        *error = EIO;
        ::close(fd);
        return nullptr;
    }
    return file;
}

bool DriveFolder::sync() const
{
    // EINVAL means the file system cannot sync a folder, which does not count as a failure; other
    // errors do.
    return m_fd >= 0 && (::fsync(m_fd) == 0 || errno == EINVAL);
}

#else

// Elsewhere the checks are by name: no link for the folder or its files.
void DriveFolder::open(bool mountPoint)
{
    Q_UNUSED(mountPoint) // a drive letter's root is its mount's own
    const QFileInfo folder(m_root);
    if (folder.isSymLink() || folder.isShortcut()) {
        refuse(QStringLiteral("the drive's folder %1 is a link to another place; the agent "
                              "writes only into the drive's own folder")
                       .arg(m_root));
        return;
    }
    if (!folder.isDir() || !folder.isReadable()) {
        // A code is chosen here from what is known: a path that exists but is no readable folder
        // gives EACCES, a missing one ENOENT.
        m_errno = folder.exists() ? EACCES : ENOENT;
        m_error = QStringLiteral("the drive's folder %1 cannot be opened").arg(m_root);
        return;
    }
    // Not a descriptor: zero just passes the m_fd >= 0 tests, and the destructor closes nothing on
    // these systems.
    m_fd = 0;
}

std::optional<DriveFolder::File> DriveFolder::read(const QString &name, qint64 limit) const
{
    if (!hasFile(name))
        return std::nullopt;
    QFile source(QDir(m_root).filePath(name));
    if (!source.open(QIODevice::ReadOnly))
        return std::nullopt;
    File file;
    file.modified = QFileInfo(source).lastModified();
    file.content = source.read(limit);
    return file;
}

bool DriveFolder::hasFile(const QString &name) const
{
    const QFileInfo file(QDir(m_root).filePath(name));
    return m_fd >= 0 && isPlainName(name) && !file.isSymLink() && !file.isShortcut()
           && file.isFile();
}

std::unique_ptr<QFile> DriveFolder::openForWriting(const QString &name, int *error) const
{
    *error = 0;
    const QFileInfo target(QDir(m_root).filePath(name));
    if (m_fd < 0 || !isPlainName(name) || target.isSymLink() || target.isShortcut()
        || (target.exists() && !target.isFile())) {
        *error = m_fd < 0 ? EBADF : target.isDir() ? EISDIR : ELOOP;
        return nullptr;
    }
    auto file = std::make_unique<QFile>(target.filePath());
    // Cleared so that an old value is not taken for this failure; if open() sets none, EACCES
    // stands in.
    errno = 0;
    if (!file->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        *error = errno ? errno : EACCES;
        return nullptr;
    }
    return file;
}

bool DriveFolder::sync() const
{
    return m_fd >= 0;
}

#endif

std::optional<DriveFolder::File>
DriveFolder::readFile(const QString &root, const QString &name, qint64 limit)
{
    // This folder object lives for the one read and is closed on return. If it could not be
    // opened, read() gives nullopt.
    const DriveFolder folder(root);
    return folder.read(name, limit);
}
