#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <atomic>

// The outcome of one compile, which one upload job, or every job of a batch
// that programs one image onto many boards, waits for on its own thread. The
// main thread judges the reply and stores the outcome; a job that is ended
// raises its own flag here, so that no wake-up falls between a waiter's look
// at the flags and its sleep.
class CompileOutcome
{
public:
    enum class Wait { Replied, Cancelled, TimedOut };

    // Main thread: the verdict ("ok" or why not), the compiler's message,
    // the stored image's path and the board variant it was built for.
    void finish(const QString &verdict,
                const QString &detail,
                const QString &image,
                const QString &variant = QString());
    // Main thread: the compile has been posted. A wait that times out before
    // it was waited for something else (the micro:bit's drive).
    void markRequested() { m_requested.store(true); }
    bool requested() const { return m_requested.load(); }
    // Raises `flag` and wakes every waiter, each to look at its own flag.
    void raise(std::atomic<bool> &flag);
    // Until the outcome is there, `cancelled` is raised or the deadline passes.
    // An outcome stored before the flag was raised counts.
    Wait wait(const QDeadlineTimer &deadline, const std::atomic<bool> &cancelled);

    // After wait() returned Replied.
    QString verdict() const;
    QString detail() const;
    QString image() const;
    QString variant() const;

private:
    mutable QMutex m_lock;
    QWaitCondition m_wake;
    bool m_done = false;
    QString m_verdict;
    QString m_detail;
    QString m_image;
    QString m_variant;
    std::atomic<bool> m_requested{false};
};
