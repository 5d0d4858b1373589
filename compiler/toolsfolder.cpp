/*
 * Brings a folder of symbolic links into line with a list of programs in two passes. The first
 * makes or replaces each link that does not yet point at its program and collects the names; the
 * second removes the entries whose names were not collected. A link that is already right stays
 * untouched.
 */
#include "toolsfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

QString ToolsFolder::make(const QString &folder, const QStringList &programs)
{
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral(".")))
        return QStringLiteral("cannot make %1").arg(folder);
    QStringList names;
    for (const QString &program : programs) {
        const QFileInfo target(program);
        if (!target.isAbsolute() || !target.exists())
            continue;
        const QString name = target.fileName();
        names.append(name);
        const QString link = dir.filePath(name);
        if (QFileInfo(link).symLinkTarget() == target.absoluteFilePath())
            continue;
        // The process id keeps two servers apart: for avr-g++, process 812 uses ".avr-g++.812".
        const QString temporary = dir.filePath(
                QStringLiteral(".%1.%2").arg(name).arg(QCoreApplication::applicationPid()));
        // symlink() fails on a name that exists, so a leftover must go first.
        QFile::remove(temporary);
        const QByteArray from = QFile::encodeName(temporary);
        if (::symlink(QFile::encodeName(target.absoluteFilePath()).constData(), from.constData())
                    != 0
            || std::rename(from.constData(), QFile::encodeName(link).constData()) != 0) {
            // Read errno before remove(), which may overwrite it.
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            QFile::remove(temporary);
            return QStringLiteral("cannot link %1 into %2: %3").arg(program, folder, why);
        }
    }
    // Only links to these programs: anything else would be walked too.
    const QFileInfoList entries
            = dir.entryInfoList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    // Dot names stay, since one may be another process's temporary link awaiting its rename.
    for (const QFileInfo &entry : entries) {
        if (!names.contains(entry.fileName()) && !entry.fileName().startsWith(QLatin1Char('.')))
            QFile::remove(entry.filePath());
    }
    return {};
}
