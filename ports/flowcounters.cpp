/*
 * Counts what each open port carries and gathers the figures of all open ports. open() gives the
 * caller the one strong reference and keeps a weak one in s_open, so a port drops out of all()
 * when its last holder lets go, with no call to unregister. The totals are independent atomics,
 * while the two pause values change together under m_pauseMutex. s_mutex guards the list alone and
 * is released before any figures are read.
 */
#include "flowcounters.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace {

QMutex s_mutex;
std::vector<std::weak_ptr<FlowCounters>> s_open;

} // namespace

std::shared_ptr<FlowCounters> FlowCounters::open(const QString &port)
{
    auto counters = std::make_shared<FlowCounters>(port);
    QMutexLocker lock(&s_mutex);
    // Counters of closed ports go here, so the list never grows without end.
    s_open.erase(std::remove_if(
                         s_open.begin(),
                         s_open.end(),
                         [](const std::weak_ptr<FlowCounters> &entry) { return entry.expired(); }),
                 s_open.end());
    s_open.push_back(counters);
    return counters;
}

QList<FlowCounters::Figures> FlowCounters::all()
{
    // Strong references are collected under the lock and read after it: no counters can be
    // destroyed halfway through, and open() does not wait while the figures are made.
    std::vector<std::shared_ptr<FlowCounters>> live;
    {
        QMutexLocker lock(&s_mutex);
        for (const std::weak_ptr<FlowCounters> &entry : s_open) {
            if (auto counters = entry.lock())
                live.push_back(std::move(counters));
        }
    }
    QList<Figures> figures;
    for (const auto &counters : live)
        figures.append(counters->figures());
    return figures;
}

FlowCounters::FlowCounters(QString port)
    : m_port(std::move(port))
{}

void FlowCounters::countToPage(qint64 bytes)
{
    // Relaxed order is enough because no other data depends on these totals. A reader may see the
    // bytes of a message before its count.
    m_bytesToPage.fetch_add(quint64(bytes), std::memory_order_relaxed);
    m_messagesToPage.fetch_add(1, std::memory_order_relaxed);
}

void FlowCounters::countFromPage(qint64 bytes)
{
    m_bytesToPort.fetch_add(quint64(bytes), std::memory_order_relaxed);
    m_messagesFromPage.fetch_add(1, std::memory_order_relaxed);
}

void FlowCounters::setQueuedToPage(qint64 bytes)
{
    m_queuedToPage.store(bytes, std::memory_order_relaxed);
}

void FlowCounters::setQueuedToPort(qint64 bytes)
{
    m_queuedToPort.store(bytes, std::memory_order_relaxed);
}

void FlowCounters::setPaused(bool paused)
{
    const qint64 now = nowNs();
    QMutexLocker lock(&m_pauseMutex);
    // A start time of 0 or more means paused. A repeated pause returns here and keeps its first
    // start; a resume without a pause adds nothing.
    if (paused == (m_pausedSince >= 0))
        return;
    if (paused) {
        m_pausedSince = now;
    } else {
        m_pausedNs += now - m_pausedSince;
        m_pausedSince = -1;
    }
}

FlowCounters::Figures FlowCounters::figures() const
{
    Figures f;
    f.port = m_port;
    f.bytesToPage = m_bytesToPage.load(std::memory_order_relaxed);
    f.messagesToPage = m_messagesToPage.load(std::memory_order_relaxed);
    f.bytesToPort = m_bytesToPort.load(std::memory_order_relaxed);
    f.messagesFromPage = m_messagesFromPage.load(std::memory_order_relaxed);
    f.queuedToPage = m_queuedToPage.load(std::memory_order_relaxed);
    f.queuedToPort = m_queuedToPort.load(std::memory_order_relaxed);
    QMutexLocker lock(&m_pauseMutex);
    f.paused = m_pausedSince >= 0;
    // The running pause is added before the division, so fractions are not lost: 1,600,000 ns
    // ended plus 700,000 ns running show as 2 ms, where dividing each alone would give 1.
    f.pausedMs = (m_pausedNs + (f.paused ? nowNs() - m_pausedSince : 0)) / 1000000;
    return f;
}

qint64 FlowCounters::nowNs()
{
    // The steady clock does not follow changes of the system time, so a pause cannot come out
    // negative. Its values mean something only as differences.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}
