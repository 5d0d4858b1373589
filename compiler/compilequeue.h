#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

// The compile slots and the line in front of them. A request waits its turn
// in order of arrival, but never for ever: when the line is full or would
// take longer than the longest wait to reach it (at the recent compile
// time), when its client already has its share under way, or when it has
// waited too long, it is turned away with a time after which trying again
// makes sense.
class CompileQueue
{
public:
    struct Limits
    {
        int slotCount = 2;
        int maxWaiting = 8;   // requests in line beyond the running ones
        int maxPerClient = 0; // requests one client may have under way; 0: any
        std::chrono::milliseconds maxWait{10000};
    };

    // A place in a slot, released when it goes; or why none was given.
    class Slot
    {
    public:
        Slot() = default;
        Slot(Slot &&other) noexcept;
        Slot &operator=(Slot &&) = delete;
        ~Slot();

        explicit operator bool() const { return m_queue != nullptr; }
        QString refusal() const { return m_refusal; }
        int retryAfterSeconds() const { return m_retryAfter; }
        // Whether this slot holds its gate (the gate was not open yet).
        bool holdsGate() const { return !m_gate.isEmpty(); }

    private:
        friend class CompileQueue;
        CompileQueue *m_queue = nullptr;
        QString m_client;
        QString m_gate; // held while the slot is
        std::chrono::steady_clock::time_point m_start;
        QString m_refusal;
        int m_retryAfter = 0;
    };

    explicit CompileQueue(const Limits &limits);

    // Blocks until a slot is free, or refuses at once or after the longest wait.
    // An empty `client` is the server's own work: counted against no client,
    // never refused but when stopping, and waiting as long as it takes.
    Slot acquire(const QString &client, const QString &gate = {});
    // From now on the gate lets every request through.
    void openGate(const QString &gate);
    // Every waiting and future request is refused; running ones go on.
    void stop();

    int slotCount() const { return m_limits.slotCount; }
    int inUse() const;
    int waiting() const;

private:
    struct Waiter
    {
        quint64 ticket;
        QString gate;
    };

    void
    release(const QString &client, const QString &gate, std::chrono::steady_clock::duration held);
    bool gateFreeLocked(const QString &gate) const;
    // The first in line who could run now, were a slot free.
    const Waiter *firstRunnableLocked() const;
    Slot refuse(const QString &text) const;
    int retryAfterLocked() const;
    void leaveClientLocked(const QString &client);

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<Waiter> m_line; // in order of arrival
    QSet<QString> m_heldGates;
    QSet<QString> m_openGates;
    quint64 m_nextTicket = 0;
    int m_inUse = 0;
    QHash<QString, int> m_perClient; // requests under way, waiting or running
    double m_averageSeconds = 1.0;   // of a compile, smoothed
    bool m_stopping = false;
};
