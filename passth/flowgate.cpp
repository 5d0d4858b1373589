#include "flowgate.h"

#include <algorithm>

FlowGate::FlowGate(qint64 high, qint64 low)
{
    setMarks(high, low);
}

void FlowGate::setMarks(qint64 high, qint64 low)
{
    m_high = std::max<qint64>(1, high);
    m_low = std::clamp<qint64>(low, 1, m_high);
}

void FlowGate::add(qint64 bytes)
{
    m_waiting += bytes;
}

bool FlowGate::mayGo()
{
    if (!m_stopped) {
        if (m_waiting.load() < m_high)
            return true;
        m_stopped = true;
    }
    // The flag goes up before the count is read again: a take() that
    // brings the count under the low mark either is seen here or sees the
    // flag, so the producer is never left waiting for a word that never comes.
    m_wakeWanted = true;
    if (m_waiting.load() >= m_low)
        return false;
    m_wakeWanted = false;
    m_stopped = false;
    return true;
}

void FlowGate::reset(qint64 waiting)
{
    m_waiting = waiting;
    m_wakeWanted = false;
    m_stopped = false;
}

bool FlowGate::take(qint64 bytes)
{
    const qint64 left = m_waiting.fetch_sub(bytes) - bytes;
    return left < m_low && m_wakeWanted.exchange(false);
}
