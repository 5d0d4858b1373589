/*
 * Hands out a limited number of slots through acquire(), which either refuses at once or puts the
 * request in line and blocks until it is the first that can run and a slot is free. The returned
 * Slot gives its place back through release() when destroyed, so the queue must outlive its slots.
 * A gate lets one request at a time through until openGate() is called for it; those held up at a
 * gate are passed by later requests that can run. One mutex guards all the shared state, and
 * changes that may let a waiter proceed are followed by a notify on the condition variable.
 */
#include "compilequeue.h"

#include <algorithm>
#include <cmath>

CompileQueue::Slot::Slot(Slot &&other) noexcept
    : m_queue(other.m_queue)
    , m_client(std::move(other.m_client))
    , m_gate(std::move(other.m_gate))
    , m_start(other.m_start)
    , m_refusal(std::move(other.m_refusal))
    , m_retryAfter(other.m_retryAfter)
{
    // Leaves the moved-from slot empty, so that the place is released once, by the new owner.
    other.m_queue = nullptr;
}

CompileQueue::Slot::~Slot()
{
    if (m_queue)
        m_queue->release(m_client, m_gate, std::chrono::steady_clock::now() - m_start);
}

CompileQueue::CompileQueue(const Limits &limits)
    : m_limits(limits)
{}

CompileQueue::Slot CompileQueue::acquire(const QString &client, const QString &gate)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping)
        return refuse(QStringLiteral("busy: the compile server is stopping"));
    if (!client.isEmpty() && m_limits.maxPerClient > 0
        && m_perClient.value(client) >= m_limits.maxPerClient) {
        Slot slot = refuse(QStringLiteral("busy: this computer (%1) already has %2 compiles under "
                                          "way, the most one computer may have at once; try "
                                          "again when one has ended")
                                   .arg(client)
                                   .arg(m_limits.maxPerClient));
        slot.m_retryAfter = retryAfterLocked();
        return slot;
    }
    // The server's own compiles (the warm-up) are not turned away: a failed
    // warm-up would keep the server out of its load balancer.
    const bool own = client.isEmpty();
    // Someone in line who could run goes first, even when a slot is free. Waiters stuck at a held
    // gate don't count here.
    const bool mustWait = m_inUse >= m_limits.slotCount || firstRunnableLocked() != nullptr
                          || !gateFreeLocked(gate);
    // A line that would not reach this request within the longest wait is as
    // good as full: better a 503 now than one after the wait, or an answer the
    // agent has stopped waiting for.
    const double expectedWait
            = double(m_line.size() + 1) / std::max(1, m_limits.slotCount) * m_averageSeconds;
    // With 4 in line, 2 slots and an average of 6 s, the estimate is 5 / 2 * 6 = 15 s, too long
    // for a longest wait of 10 s.
    const bool tooLong = expectedWait * 1000 > double(m_limits.maxWait.count());
    if (!own && mustWait && (int(m_line.size()) >= m_limits.maxWaiting || tooLong)) {
        Slot slot = refuse(
                m_inUse >= m_limits.slotCount
                        ? QStringLiteral("busy: all %1 compile slots are in use and %2 compiles "
                                         "wait; try again in a few seconds")
                                  .arg(m_limits.slotCount)
                                  .arg(m_line.size())
                        : QStringLiteral("busy: %1 compiles wait, for a slot or for their "
                                         "board's first compile; try again in a few seconds")
                                  .arg(m_line.size()));
        slot.m_retryAfter = retryAfterLocked();
        return slot;
    }
    // Counted from here on, while waiting as well as running; each way out must undo it through
    // leaveClientLocked().
    if (!client.isEmpty())
        ++m_perClient[client];
    const quint64 ticket = m_nextTicket++;
    // Even a request that can start at once joins the line, so a single condition decides for all;
    // the wait below then returns immediately.
    m_line.push_back({ticket, gate});
    const auto myTurn = [&] {
        const Waiter *first = firstRunnableLocked();
        return m_stopping || (first && first->ticket == ticket && m_inUse < m_limits.slotCount);
    };
    // Stays true for the server's own work, whose wait has no time limit and ends only with its
    // turn or a stop.
    bool turn = true;
    if (own)
        m_changed.wait(lock, myTurn);
    else
        turn = m_changed.wait_for(lock, m_limits.maxWait, myTurn);
    const auto mine = [ticket](const Waiter &waiter) { return waiter.ticket == ticket; };
    if (!turn || m_stopping) {
        // Taken out before the retry time is worked out, so that the request doesn't count itself
        // as part of the line.
        m_line.remove_if(mine);
        leaveClientLocked(client);
        Slot slot = refuse(m_stopping ? QStringLiteral("busy: the compile server is stopping")
                                      : QStringLiteral("busy: no compile slot came free within "
                                                       "%1 s; try again in a few seconds")
                                                .arg(m_limits.maxWait.count() / 1000.0));
        slot.m_retryAfter = retryAfterLocked();
        lock.unlock();
        m_changed.notify_all(); // the next in line may now be first
        return slot;
    }
    m_line.remove_if(mine);
    ++m_inUse;
    Slot slot;
    slot.m_queue = this;
    slot.m_client = client;
    // The gate can't be held by another here, as only a waiter whose gate is free gets its turn.
    // An open gate is not held again.
    if (!gate.isEmpty() && !m_openGates.contains(gate)) {
        m_heldGates.insert(gate);
        slot.m_gate = gate;
    }
    // Started after the wait, so the average covers the time in the slot and not the time in line.
    slot.m_start = std::chrono::steady_clock::now();
    lock.unlock();
    m_changed.notify_all(); // a free slot left may be the next one's
    return slot;
}

void CompileQueue::openGate(const QString &gate)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_openGates.insert(gate);
    }
    m_changed.notify_all();
}

bool CompileQueue::gateFreeLocked(const QString &gate) const
{
    // Open is tested before held: once opened, a gate is free even while the slot that held it
    // still runs.
    return gate.isEmpty() || m_openGates.contains(gate) || !m_heldGates.contains(gate);
}

const CompileQueue::Waiter *CompileQueue::firstRunnableLocked() const
{
    // Of several waiting at a free gate the first takes it, and the gate
    // is then held for the others.
    for (const Waiter &waiter : m_line) {
        if (gateFreeLocked(waiter.gate))
            return &waiter;
    }
    return nullptr;
}

void CompileQueue::stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so a waiter can't miss it between testing its condition and going
        // to sleep.
        m_stopping = true;
    }
    m_changed.notify_all();
}

int CompileQueue::inUse() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_inUse;
}

int CompileQueue::waiting() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_line.size());
}

void CompileQueue::release(const QString &client,
                           const QString &gate,
                           std::chrono::steady_clock::duration held)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        --m_inUse;
        // If the gate was not opened meanwhile, the next waiter for it can now take it and hold it
        // in turn.
        m_heldGates.remove(gate);
        leaveClientLocked(client);
        const double seconds = std::chrono::duration<double>(held).count();
        // Recent compiles weigh more: from 1 s, one compile of 6 s moves the average to 0.8 + 1.2
        // = 2 s.
        m_averageSeconds = 0.8 * m_averageSeconds + 0.2 * seconds;
    }
    m_changed.notify_all();
}

CompileQueue::Slot CompileQueue::refuse(const QString &text) const
{
    Slot slot;
    slot.m_refusal = text;
    // A default for refusals while stopping; the others overwrite it with an estimate from the
    // line.
    slot.m_retryAfter = 1;
    return slot;
}

int CompileQueue::retryAfterLocked() const
{
    // About when the line ahead will have drained.
    const double rounds = double(m_line.size()) / std::max(1, m_limits.slotCount) + 1.0;
    // With 4 in line, 2 slots and an average of 1.5 s this is (4 / 2 + 1) * 1.5 = 4.5, rounded up
    // to 5.
    return std::max(1, int(std::ceil(rounds * m_averageSeconds)));
}

void CompileQueue::leaveClientLocked(const QString &client)
{
    if (client.isEmpty())
        return;
    const auto it = m_perClient.find(client);
    // Entries that reach zero are dropped, so the hash holds only clients with requests under way.
    if (it != m_perClient.end() && --it.value() <= 0)
        m_perClient.erase(it);
}
