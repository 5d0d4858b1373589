#include "compileroutput.h"

#include <QDir>
#include <QRegularExpression>

namespace {

// arduino-builder compiles a copy of the sketch in build/sketch/, so the
// compiler names its files, and what they include by relative paths, there.
QString fromBuildCopy(const QString &rest)
{
    const QString inSketch = QDir::cleanPath(QStringLiteral("sketch/") + rest);
    if (inSketch.startsWith(QLatin1String("sketch/")))
        return inSketch;
    return QDir::cleanPath(rest); // outside the sketch: as its include wrote it
}

} // namespace

QByteArray CompilerOutput::forUser(QByteArray text,
                                   const QString &requestFolder,
                                   const QStringList &libraryFolders)
{
    text.replace(requestFolder.toUtf8() + '/', QByteArray());
    for (const QString &folder : libraryFolders) {
        if (!folder.isEmpty())
            text.replace(QDir::cleanPath(folder).toUtf8() + '/', QByteArray());
    }
    static const QRegularExpression copied(
            QStringLiteral("(?<![\\w./-])build/sketch/([^\\s:\"'<>]*)"));
    QString out = QString::fromUtf8(text);
    QString result;
    int at = 0;
    QRegularExpressionMatchIterator matches = copied.globalMatch(out);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result += out.mid(at, match.capturedStart() - at);
        result += fromBuildCopy(match.captured(1));
        at = match.capturedEnd();
    }
    result += out.mid(at);
    return result.toUtf8();
}
