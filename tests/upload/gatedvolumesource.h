#pragma once

#include "scriptedvolumesource.h"

#include <QSemaphore>
#include <QThread>

#include <atomic>

// A fixed volume list that is handed out only once the test opens the gate,
// as a hung network mount holds the machine's list. It notes which thread
// asked. The gate opens by itself after `limit` ms, so that a caller that
// waits for it on the test's thread fails the test rather than hanging it.
// The first `free` lists are handed out at once, as a mount that hangs later.
class GatedVolumeSource : public ScriptedVolumeSource
{
public:
    explicit GatedVolumeSource(QList<VolumeInfo> volumes, int limit = 60000, int free = 0)
        : ScriptedVolumeSource(std::move(volumes))
        , m_limit(limit)
        , m_free(free)
    {}

    QList<VolumeInfo> volumes() const override
    {
        if (m_free.fetch_sub(1) > 0)
            return ScriptedVolumeSource::volumes();
        caller.store(QThread::currentThread());
        entered.release();
        m_gate.tryAcquire(1, m_limit);
        ++returned;
        return ScriptedVolumeSource::volumes();
    }
    void open() { m_gate.release(1000); }

    mutable QSemaphore entered;
    mutable std::atomic<QThread *> caller{nullptr};
    mutable std::atomic<int> returned{0};

private:
    mutable QSemaphore m_gate;
    int m_limit;
    mutable std::atomic<int> m_free;
};
