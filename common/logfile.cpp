#include "logfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cstdio>
#include <memory>

namespace {

struct Sink
{
    QMutex mutex;
    std::unique_ptr<QFile> file;
    qint64 cap = LogFile::kDefaultCap;
    qint64 size = 0;
    QtMessageHandler previous = nullptr;
};

Sink &sink()
{
    static Sink instance;
    return instance;
}

// Holds sink().mutex.
void rotate(Sink &s)
{
    const QString path = s.file->fileName();
    s.file->close();
    QFile::remove(path + QLatin1String(".1"));
    QFile::rename(path, path + QLatin1String(".1"));
    s.file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    s.size = 0;
}

QByteArray format(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    return (qFormatLogMessage(type, context, message) + QLatin1Char('\n')).toUtf8();
}

// Holds sink().mutex.
void writeToFile(Sink &s, const QByteArray &line)
{
    if (!s.file || !s.file->isOpen())
        return;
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
        if (!path.isEmpty()) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            auto file = std::make_unique<QFile>(path);
            if (file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
                s.size = file->size();
                s.file = std::move(file);
            } else if (error) {
                *error = QStringLiteral("cannot write the log file %1: %2")
                                 .arg(path, file->errorString());
            }
        }
    }
    QtMessageHandler replaced = qInstallMessageHandler(handler);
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
    if (!QDir::isAbsolutePath(state)) // a relative value is to be ignored
        state = QDir::homePath() + QLatin1String("/.local/state");
    return state + QLatin1String("/boardlink/") + fileName;
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QLatin1String("/boardlink/") + fileName;
#endif
}
