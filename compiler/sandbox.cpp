#include "sandbox.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Rights newer than the oldest kernel headers we build with; the values are
// kernel ABI and never change.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace {

constexpr quint64 kRead
        = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Rights that make sense on a file rather than a folder.
constexpr quint64 kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE
                                | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE
                                | LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every filesystem right the given ABI knows; a ruleset that handled a right
// the kernel does not know would be refused.
quint64 handledFor(int abi)
{
    quint64 rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1; // ABI 1: bits 0-12
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5)
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

QString systemError(const char *what, const QString &path = QString())
{
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    return path.isEmpty() ? QStringLiteral("%1: %2").arg(QLatin1String(what), reason)
                          : QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, reason);
}

} // namespace

Sandbox::~Sandbox()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int Sandbox::abiVersion()
{
    const long abi
            = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? int(abi) : 0;
}

QStringList Sandbox::systemReadable()
{
    // Found by tracing arduino-builder: it runs avr-gcc and friends from
    // /usr/bin and /usr/lib/gcc/avr, the assembler and linker from
    // /usr/lib/avr/bin, reads headers and libraries from /usr/lib/avr and
    // /usr/share/arduino, shared libraries and locale data from /usr/lib and
    // /usr/share/locale. /bin, /lib and /lib64 are links into /usr on
    // current systems and real folders on older ones.
    static const char *const candidates[] = {
            "/usr/bin",
            "/usr/lib",
            "/usr/lib64",
            "/bin",
            "/lib",
            "/lib64",
            "/usr/share/arduino",
            "/usr/share/arduino-builder",
            // Debian's newlib headers for the arm compiler (its own include
            // folder links here).
            "/usr/include/newlib",
            "/usr/share/locale",
            // Debian's AVR core links its bootloader's licence here, and
            // arduino-builder rebuilds a core whose folder has a link it
            // cannot follow.
            "/usr/share/common-licenses",
            // Debian's alternatives: the arm compiler's include and lib
            // folders are links through here.
            "/etc/alternatives",
            "/etc/ld.so.cache",
            "/etc/localtime",
            // The only device: gcc seeds itself from the clock when it
            // cannot read /dev/urandom, and a device that never ends could
            // otherwise be included as source.
            "/dev/null",
    };
    QStringList paths;
    for (const char *path : candidates) {
        if (QFileInfo::exists(QLatin1String(path)))
            paths.append(QLatin1String(path));
    }
    return paths;
}

bool Sandbox::build(const QStringList &readable, const QStringList &writable, QString *error)
{
    const int abi = abiVersion();
    if (abi < 1) {
        *error = QStringLiteral("this kernel has no Landlock");
        return false;
    }
    m_handled = handledFor(abi);
    // Only the filesystem part of the attribute, whatever the ABI: the
    // structure has grown since, and its first field is all we set.
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = m_handled;
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (fd < 0) {
        *error = systemError("cannot create a Landlock ruleset");
        return false;
    }
    m_fd = int(fd);
    for (const QString &path : readable) {
        if (!addRule(path, kRead, error))
            return false;
    }
    for (const QString &path : writable) {
        if (!addRule(path, m_handled, error))
            return false;
    }
    // gcc writes to /dev/null; reading it is allowed above.
    return addRule(QStringLiteral("/dev/null"),
                   LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE
                           | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV,
                   error);
}

bool Sandbox::addRule(const QString &path, quint64 access, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        *error = systemError("cannot open", path);
        return false;
    }
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode))
        access &= kFileRights;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access & m_handled;
    rule.parent_fd = fd;
    const long added = ::syscall(SYS_landlock_add_rule, m_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int saved = errno;
    ::close(fd);
    if (added != 0) {
        errno = saved;
        *error = systemError("cannot allow", path);
        return false;
    }
    return true;
}

bool Sandbox::enter(int rulesetFd)
{
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && ::syscall(SYS_landlock_restrict_self, rulesetFd, 0) == 0;
}
