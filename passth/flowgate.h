#pragma once

#include <QtGlobal>

#include <atomic>

// Bytes one thread has handed on and another has not yet taken, between a
// high-water and a low-water mark. The producer stops at the high mark and
// goes on once the consumer has brought the count under the low one; the
// gap between the two keeps it from stopping and starting on every chunk.
// One thread produces and one consumes at a time; either may be any thread.
class FlowGate
{
public:
    FlowGate(qint64 high, qint64 low);
    // Only while neither side uses the gate.
    void setMarks(qint64 high, qint64 low);

    qint64 high() const { return m_high; }
    qint64 low() const { return m_low; }
    // Bytes handed on and not yet taken.
    qint64 waiting() const { return m_waiting.load(); }

    // Producer: counts `bytes` as handed on.
    void add(qint64 bytes);
    // Producer: whether it may hand on more. Once it has said no, it says no
    // until the count is under the low mark, and the consumer's take() then
    // answers true exactly once, so the producer can be woken.
    bool mayGo();
    // Producer: forgets a stop, e.g. before a new producer takes over.
    void reset(qint64 waiting);

    // Consumer: `bytes` were taken. True when a stopped producer may go on
    // now and must be told so.
    bool take(qint64 bytes);

private:
    qint64 m_high = 1;
    qint64 m_low = 1;
    std::atomic<qint64> m_waiting{0};
    std::atomic<bool> m_wakeWanted{false}; // the producer has stopped and waits to be told
    bool m_stopped = false;                // the producer's own state
};
