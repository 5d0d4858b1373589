#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

class QFile;

// The root folder of a micro:bit's drive, held open while it is used. A drive
// is outside input: a stick labelled MICROBIT may carry any file system, with
// links, FIFOs or device nodes at the very names the agent opens. So the
// folder must be the folder itself (no link anywhere in its path) and, where
// the machine said so, the root of the mounted file system; its files are
// reached only from the open folder, never through a link, never opened in a
// way that waits for a peer (a FIFO's writer, a device), and read only when
// they are regular files, up to a bound.
class DriveFolder
{
public:
    // `mountPoint`: the folder must also be the root of a mounted file system.
    explicit DriveFolder(const QString &root, bool mountPoint = false);
    ~DriveFolder();
    DriveFolder(const DriveFolder &) = delete;
    DriveFolder &operator=(const DriveFolder &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // Why the folder could not be opened, in words for the user.
    const QString &error() const { return m_error; }
    // Whether the refusal was the folder being a link or not the mount's own,
    // rather than the folder missing or unreadable.
    bool refused() const { return m_refused; }
    const QString &root() const { return m_root; }
    // The system's reason the folder did not open (errno), 0 when it did or
    // when it was refused.
    int systemError() const { return m_errno; }

    struct File
    {
        QByteArray content; // at most the limit asked for
        QDateTime modified;
    };
    // `name` in the folder when it is a regular file there (not a link, not a
    // FIFO or device), its first `limit` bytes; nothing otherwise.
    std::optional<File> read(const QString &name, qint64 limit) const;
    // Whether `name` in the folder is a regular file.
    bool hasFile(const QString &name) const;

    // Opens `name` in the folder for writing, unbuffered, created or
    // emptied: only a regular file of the folder's own, never what a link
    // there names and never a FIFO or device. Null with the system's reason
    // in `error` (ELOOP for a link, EISDIR for a folder, ENXIO for anything
    // else that is no regular file).
    std::unique_ptr<QFile> openForWriting(const QString &name, int *error) const;
    // The folder's entries to the device; false when the file system could
    // not sync them (other than not supporting a folder's sync at all).
    bool sync() const;

    // The same checks, once, for a file named in `root`.
    static std::optional<File> readFile(const QString &root, const QString &name, qint64 limit);

private:
    void open(bool mountPoint);
    void refuse(const QString &why);

    QString m_root;
    int m_fd = -1;
    QString m_error;
    bool m_refused = false;
    int m_errno = 0;
};
