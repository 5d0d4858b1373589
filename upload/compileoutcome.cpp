/*
 * Hands one compile's result from the thread that judged it to the threads waiting for it.
 * finish() and raise() change state under m_lock and then wake all waiters; wait() looks at that
 * state under the same lock.
 */
#include "compileoutcome.h"

#include <QMutexLocker>

void CompileOutcome::finish(const QString &verdict,
                            const QString &detail,
                            const QString &image,
                            const QString &variant)
{
    {
        QMutexLocker lock(&m_lock);
        m_verdict = verdict;
        m_detail = detail;
        m_image = image;
        m_variant = variant;
        m_done = true;
    }
    m_wake.wakeAll();
}

void CompileOutcome::raise(std::atomic<bool> &flag)
{
    {
        QMutexLocker lock(&m_lock);
        flag.store(true);
    }
    m_wake.wakeAll();
}

CompileOutcome::Wait CompileOutcome::wait(const QDeadlineTimer &deadline,
                                          const std::atomic<bool> &cancelled)
{
    QMutexLocker lock(&m_lock);
    for (;;) {
        // The order decides ties: a stored outcome wins over a cancel, and both win over an
        // expired deadline. The loop looks again after each wake, which may be spurious or meant
        // for another job's flag.
        if (m_done)
            return Wait::Replied;
        if (cancelled.load())
            return Wait::Cancelled;
        if (deadline.hasExpired())
            return Wait::TimedOut;
        m_wake.wait(&m_lock, deadline);
    }
}

QString CompileOutcome::verdict() const
{
    QMutexLocker lock(&m_lock);
    return m_verdict;
}

QString CompileOutcome::detail() const
{
    QMutexLocker lock(&m_lock);
    return m_detail;
}

QString CompileOutcome::image() const
{
    QMutexLocker lock(&m_lock);
    return m_image;
}

QString CompileOutcome::variant() const
{
    QMutexLocker lock(&m_lock);
    return m_variant;
}
