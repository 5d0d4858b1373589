#pragma once

#include <QString>

// The one judge of a serial port name that a page sends, for every place that
// hands such a name to the platform (the passthrough and the uploads).
//
// A name with a control character is refused: the platform cuts it at a zero
// byte, so Qt would open and lock one device under a name that differs from
// the one it unlocks, leaving a lock file that outlives the agent; no real
// port name holds a control character. A name longer than any path the
// platform can open is refused as well.
class PortName
{
public:
    // Longest accepted name in UTF-8 bytes: Linux's PATH_MAX (4096) less its
    // terminating zero. Far above any Windows port name and macOS's 1024.
    static constexpr int kMaxBytes = 4095;

    static bool isAcceptable(const QString &name) { return refusal(name).isEmpty(); }
    // Why `name` is refused, for the page and the log; empty when it is acceptable.
    static QString refusal(const QString &name);

    // Whether `path` names a character device (a tty, a pseudo-terminal):
    // a port named in BOARDLINK_EXTRA_PORTS is listed only while it is one.
    // Never on Windows, whose ports are names (COM3) and not paths.
    static bool isCharacterDevice(const QString &path);
};
