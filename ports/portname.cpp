/*
 * Judges a port name by its text alone and, separately, asks the file system what kind of file a
 * path leads to.
 */
#include "portname.h"

#ifndef Q_OS_WIN
#include <QFile>

#include <sys/stat.h>
#endif

QString PortName::refusal(const QString &name)
{
    for (int i = 0; i < name.size(); ++i) {
        const ushort code = name.at(i).unicode();
        // "COM3" followed by a line feed is refused with "0x0a at position 4"; positions count
        // from 0.
        if (code < 0x20 || code == 0x7f)
            return QStringLiteral("port name holds control character 0x%1 at position %2")
                    .arg(code, 2, 16, QLatin1Char('0'))
                    .arg(i);
    }
    // The limit is on encoded bytes: 2048 two-byte characters make 4096 and are refused.
    const int bytes = name.toUtf8().size();
    if (bytes > kMaxBytes)
        return QStringLiteral("port name is %1 bytes long, more than the %2 a path may have")
                .arg(bytes)
                .arg(kMaxBytes);
    return QString();
}

bool PortName::isCharacterDevice(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path)
    return false;
#else
    struct stat info;
    // stat() follows links, so a link to a tty counts; a missing path gives false.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISCHR(info.st_mode);
#endif
}
