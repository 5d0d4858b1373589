/*
 * Writes log lines to standard error and to a size-capped file through one shared Sink, whose
 * mutex is held for writing and rotating. A line from Qt enters at handler, is formatted before
 * the lock is taken, then goes to standard error and to writeToFile, which calls rotate when the
 * cap would be passed. head and mirror are called directly and share that formatting and file
 * writing; head also stores its line for later files. Until install has opened a file, writeToFile
 * drops what it is given.
 */
#include "logfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

struct Sink
{
    // Not recursive: a Qt message logged by a thread that holds it would come back into handler
    // and wait forever.
    QMutex mutex;
    std::unique_ptr<QFile> file;
    qint64 cap = LogFile::kDefaultCap;
    // Added up from what each write returns, so that no line has to ask the file system for the
    // size.
    qint64 size = 0;
    QByteArray head; // the lines every file begins with
    QtMessageHandler previous = nullptr;
};

Sink &sink()
{
    // C++ runs this initialisation once, even when several threads log their first line together.
    static Sink instance;
    return instance;
}

// Holds sink().mutex.
void rotate(Sink &s)
{
    const QString path = s.file->fileName();
    s.file->close();
    // QFile::rename does not overwrite, so the older .1 has to go first.
    QFile::remove(path + QLatin1String(".1"));
    QFile::rename(path, path + QLatin1String(".1"));
    s.file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    s.size = 0;
    if (s.head.isEmpty())
        return;
    const QMessageLogContext context(__FILE__, __LINE__, Q_FUNC_INFO, "boardlink.common");
    const QString moved = QStringLiteral("earlier lines are in ") + QFileInfo(path).fileName()
                          + QLatin1String(".1; this file begins with how the program was set up:");
    const QByteArray line
            = (qFormatLogMessage(QtInfoMsg, context, moved) + QLatin1Char('\n')).toUtf8();
    s.size += s.file->write(line);
    s.size += s.file->write(s.head);
}

bool isControl(ushort code)
{
    // Covers the codes below 0x20 except tab, then DEL (0x7f) and 0x80 to 0x9f, where 0x9b can
    // start a terminal sequence just as ESC does.
    return (code < 0x20 && code != '\t') || (code >= 0x7f && code < 0xa0);
}

QByteArray format(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    return (qFormatLogMessage(type, context, LogFile::escaped(message)) + QLatin1Char('\n'))
            .toUtf8();
}

// Holds sink().mutex.
void writeToFile(Sink &s, const QByteArray &line)
{
    if (!s.file || !s.file->isOpen())
        return;
    // With a cap of 100 and 90 bytes written, a 20-byte line would make 110, so the file is
    // rotated first. An empty file is not rotated, so a line longer than the cap is still written.
    if (s.size > 0 && s.size + line.size() > s.cap)
        rotate(s);
    s.size += s.file->write(line);
    s.file->flush(); // what a crash leaves behind is what a user sends
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = format(type, context, message);
    Sink &s = sink();
    QMutexLocker lock(&s.mutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    writeToFile(s, line);
}

} // namespace

bool LogFile::install(const QString &path, qint64 cap, QString *error)
{
    Sink &s = sink();
    {
        QMutexLocker lock(&s.mutex);
        s.file.reset();
        s.cap = cap;
        s.size = 0;
        s.head.clear();
        if (!path.isEmpty()) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            auto file = std::make_unique<QFile>(path);
            if (file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
                // Append mode keeps the lines of earlier runs, so they count towards the cap.
                s.size = file->size();
                s.file = std::move(file);
            } else if (error) {
                *error = QStringLiteral("cannot write the log file %1: %2")
                                 .arg(path, file->errorString());
            }
        }
    }
    QtMessageHandler replaced = qInstallMessageHandler(handler);
    // A second install gets handler itself back; storing that would make uninstall restore this
    // handler instead of the one before it.
    if (replaced != handler)
        s.previous = replaced;
    return path.isEmpty() || s.file;
}

void LogFile::uninstall()
{
    Sink &s = sink();
    qInstallMessageHandler(s.previous);
    QMutexLocker lock(&s.mutex);
    s.file.reset();
}

QString LogFile::escaped(const QString &text)
{
    const QChar *begin = text.constData();
    const QChar *end = begin + text.size();
    const QChar *first = std::find_if(begin, end, [](QChar c) { return isControl(c.unicode()); });
    if (first == end)
        return text;
    QString out(begin, int(first - begin));
    out.reserve(text.size() + 16);
    for (const QChar *c = first; c != end; ++c) {
        const ushort code = c->unicode();
        if (!isControl(code))
            out.append(*c);
        else if (code == '\n')
            out.append(QLatin1String("\\n"));
        else if (code == '\r')
            out.append(QLatin1String("\\r"));
        else if (code < 0x80)
            out.append(QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0')));
        else
            out.append(QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0')));
    }
    return out;
}

void LogFile::head(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QByteArray line = format(type, context, text);
    Sink &s = sink();
    QMutexLocker lock(&s.mutex);
    s.head += line;
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    writeToFile(s, line);
}

void LogFile::mirror(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QByteArray line = format(type, context, text);
    Sink &s = sink();
    QMutexLocker lock(&s.mutex);
    writeToFile(s, line);
}

QString LogFile::defaultPath(const QString &fileName)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // An unset variable reads as empty, which is not absolute either, so a home of /home/me gives
    // /home/me/.local/state.
    if (!QDir::isAbsolutePath(state)) // a relative value is to be ignored
        state = QDir::homePath() + QLatin1String("/.local/state");
    return state + QLatin1String("/boardlink/") + fileName;
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QLatin1String("/boardlink/") + fileName;
#endif
}
