/*
 * Installs a Qt message handler that stores the text of each message and passes it on to the
 * handler it replaced. The handler is a static function and finds its object through one shared
 * pointer, so two captures must not overlap.
 */
#include "logcapture.h"

#include <QMutexLocker>

#include <atomic>

namespace {
std::atomic<LogCapture *> s_active{nullptr};
}

LogCapture::LogCapture()
{
    // Set before the handler is installed, so that the first message already finds its object.
    s_active.store(this);
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    s_active.store(nullptr);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogCapture *self = s_active.load();
    if (!self)
        return;
    {
        // The lock ends before forwarding, so a slow previous handler does not hold up readers.
        QMutexLocker lock(&self->m_mutex);
        self->m_lines.append(message);
    }
    if (self->m_previous)
        self->m_previous(type, context, message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString &line) const
{
    return indexOf(line) >= 0;
}

int LogCapture::count(const QString &line) const
{
    QMutexLocker lock(&m_mutex);
    return m_lines.count(line);
}

int LogCapture::indexOf(const QString &line, int from) const
{
    QMutexLocker lock(&m_mutex);
    return m_lines.indexOf(line, from);
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}
