// Page messages on the passthrough channel through the client's handling, on
// a client without a connection, so replies go nowhere.
//
// Input: up to 8 parts apart at each 0x1E. A part is a page message, or, when
// it starts with 0x1F, bytes the device sends (written to the pseudo-terminal
// behind "ttyFUZZ0").
//
// Port names come from the input, and this process may run as root, so the
// harness decides what a serial port open may reach: every open a serial port
// makes (they alone pass O_NOCTTY) fails with ENOENT, except /dev/ttyFUZZ0,
// which opens this harness's own pseudo-terminal. No device of the machine is
// ever opened, written or reconfigured.
//
// A port name with a NUL character once took a lock file under the name cut
// at the NUL and then recursed in QLockFile until memory ran out;
// fuzz/crashes/ keeps that input. A port's open also takes a lock file
// (LCK..<name>) in the system's lock folder; the harness runs in a mount
// namespace of its own with an empty lock folder, so fuzzed names never lock
// a real port against other programs and a run that stops leaves none behind.

#include "channelmessage.h"
#include "fuzzsupport.h"
#include "passthsocketclient.h"
#include "serial.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QTimer>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kAlias[] = "/dev/ttyFUZZ0";
// Small, so that the marks of both directions are reached too.
constexpr qint64 kMaxQueuedBytes = 64 * 1024;
int g_master = -1;
char g_slave[128] = {};

using OpenFunction = int (*)(const char *, int, ...);

int guardedOpen(const char *symbol, const char *path, int flags, mode_t mode)
{
    static const OpenFunction real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, symbol));
    if (flags & O_NOCTTY) {
        if (g_slave[0] == '\0' || std::strcmp(path, kAlias) != 0) {
            errno = ENOENT;
            return -1;
        }
        path = g_slave;
    }
    return real(path, flags, mode);
}

mode_t modeArgument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
}

bool writeFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0)
        ::close(fd);
    return written;
}

// Root may make a mount namespace at once; anyone else first makes a user
// namespace, in which they may mount. Must run before any thread starts.
bool enterMountNamespace()
{
    if (::unshare(CLONE_NEWNS) == 0)
        return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && writeFile("/proc/self/setgroups", "deny")
           && writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
           && writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

void privateLockFolders()
{
    if (!enterMountNamespace()
        || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("fuzz_passth_message: no private lock folder; lock files go to the system's");
        return;
    }
    for (const char *folder : {"/var/lock", "/run/lock"}) {
        char real[4096];
        if (::realpath(folder, real)
            && ::mount("tmpfs", real, "tmpfs", 0, "mode=1777,size=4m") != 0)
            std::perror(real);
    }
}

void drainDevice()
{
    char buffer[65536];
    while (::read(g_master, buffer, sizeof buffer) > 0) {
    }
}

// Gives the worker's thread a moment to pass the device's bytes on.
void letDeviceBytesArrive()
{
    QTimer wake;
    wake.start(1);
    const QDeadlineTimer deadline(5);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace

// The serial port's opens go through these; Qt uses open64.
extern "C" int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return guardedOpen("open64", path, flags, mode);
}

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return guardedOpen("open", path, flags, mode);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    privateLockFolders();
    FuzzSupport::initApplication(argc, argv);
    g_master = ::posix_openpt(O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (g_master < 0 || ::grantpt(g_master) != 0 || ::unlockpt(g_master) != 0
        || ::ptsname_r(g_master, g_slave, sizeof g_slave) != 0) {
        std::perror("pseudo-terminal for ttyFUZZ0");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        passthSocketClient client;
        client.setFlow(kMaxQueuedBytes, 0);
        for (const QByteArray &part : FuzzSupport::splitParts(data, size, 8)) {
            if (part.startsWith('\x1f')) {
                [[maybe_unused]] const ssize_t written
                        = ::write(g_master, part.constData() + 1, size_t(part.size() - 1));
                letDeviceBytesArrive();
            } else {
                client.processTextMessage(QString::fromUtf8(part));
            }
            FuzzSupport::processPendingEvents();
        }
    }
    // The client's worker has ended with it; what it left queued goes now.
    FuzzSupport::processPendingEvents();
    drainDevice();
    return 0;
}
