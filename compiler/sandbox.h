#pragma once

#include <QString>
#include <QStringList>

// Confines a compile's whole process tree with Linux's Landlock: it may read
// and run files under the readable folders and change files only under the
// writable ones. A sketch is outside input, and `#include "/home/..."` or an
// assembler `.incbin` would otherwise copy any of the user's files into the
// compiler's messages or the image.
//
// The ruleset is built in the server, where errors can be reported; the
// child only applies it between fork and exec (enter()), which is a few
// async-signal-safe system calls, as a child of a threaded process must be.
class Sandbox
{
public:
    Sandbox() = default;
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // The kernel's Landlock ABI version, or 0 when it has none (or it is off).
    static int abiVersion();

    // What every compile may read and run: the system's programs and
    // libraries, Debian's Arduino cores, the AVR and arm toolchains, locale
    // data and a few single files (the loader's cache, the time zone and
    // /dev/null). Existing paths only.
    static QStringList systemReadable();

    // Builds the ruleset; false with `error` set when the kernel refuses it.
    // Paths that do not exist are left out.
    bool build(const QStringList &readable, const QStringList &writable, QString *error);
    int fd() const { return m_fd; }

    // In the child between fork and exec: no new privileges, then the
    // ruleset. False (errno set) when the kernel refused.
    static bool enter(int rulesetFd);

private:
    bool addRule(const QString &path, quint64 access, QString *error);

    int m_fd = -1;
    quint64 m_handled = 0;
};
