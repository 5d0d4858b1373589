#include "connectionpool.h"

ConnectionPool::ConnectionPool(size_t maxThreads)
    : m_maxThreads(std::max<size_t>(1, maxThreads))
{}

ConnectionPool::~ConnectionPool()
{
    shutdown();
}

void ConnectionPool::enqueue(std::function<void()> job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping) { // no thread would take it; its socket must still be closed
        lock.unlock();
        job();
        return;
    }
    m_jobs.push_back(std::move(job));
    // A job beyond the idle threads gets a new one while there is room.
    if (m_jobs.size() > m_idle && m_threads.size() < m_maxThreads)
        m_threads.emplace_back([this] { work(); });
    lock.unlock();
    m_wake.notify_one();
}

void ConnectionPool::shutdown()
{
    std::vector<std::thread> threads;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread &thread : threads)
        thread.join();
}

void ConnectionPool::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
        --m_idle;
        if (m_jobs.empty())
            return; // stopping, nothing left
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}
