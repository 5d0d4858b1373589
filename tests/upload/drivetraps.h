#pragma once

#include <QFile>
#include <QStringList>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// What a hostile drive puts at the names the agent opens: FIFOs and links.
// When the traps go, each FIFO is opened at both ends once, so that a thread
// caught in an open of one (the fault a test looks for) is let go and the
// test can end; a write into a FIFO nobody reads then fails rather than
// raising SIGPIPE.
class DriveTraps
{
public:
    DriveTraps() { std::signal(SIGPIPE, SIG_IGN); }
    ~DriveTraps() { release(); }
    DriveTraps(const DriveTraps &) = delete;
    DriveTraps &operator=(const DriveTraps &) = delete;

    void release()
    {
        for (const QString &path : std::as_const(m_fifos)) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    }

    bool fifo(const QString &path)
    {
        m_fifos.append(path);
        return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
    }
    static bool link(const QString &target, const QString &path)
    {
        return QFile::link(target, path);
    }

private:
    QStringList m_fifos;
};
