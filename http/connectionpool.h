#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Serves httplib's connections, one thread each, up to `maxThreads` at once.
// A connection keeps its thread while the client is slow to send, so the
// pool grows on demand well past the number of cores, which is all httplib's
// own pool has; only past `maxThreads` do connections wait their turn. Each
// request's time on a thread is bounded by its deadline, so that wait is
// bounded as well. Threads are kept for reuse until shutdown.
class ConnectionPool : public httplib::TaskQueue
{
public:
    explicit ConnectionPool(size_t maxThreads);
    ~ConnectionPool() override;

    void enqueue(std::function<void()> job) override;
    // Runs what is queued, then joins every thread.
    void shutdown() override;

private:
    void work();

    const size_t m_maxThreads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    size_t m_idle = 0;
    bool m_stopping = false;
};
