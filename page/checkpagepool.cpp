/*
 * Hands accepted connections to a fixed set of threads over one mutex-guarded list: the accepting
 * thread pushes at the back and waits while the list is full, and the workers take from that same
 * end. Shutdown lets the workers empty the list before it joins them.
 */
#include "checkpagepool.h"

#include <algorithm>

CheckPagePool::CheckPagePool(std::size_t threads, std::size_t maxWaiting)
    : m_maxWaiting(std::max<std::size_t>(maxWaiting, 1))
{
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        m_threads.emplace_back([this] { work(); });
}

CheckPagePool::~CheckPagePool()
{
    shutdown();
}

void CheckPagePool::enqueue(std::function<void()> job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_room.wait(lock, [this] { return m_jobs.size() < m_maxWaiting || m_ending; });
    m_jobs.push_back(std::move(job));
    lock.unlock();
    m_jobReady.notify_one();
}

void CheckPagePool::shutdown()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_jobReady.notify_all();
    m_room.notify_all();
    for (std::thread &thread : m_threads) {
        // The destructor calls shutdown() again after an earlier call has already joined the
        // threads.
        if (thread.joinable())
            thread.join();
    }
}

void CheckPagePool::work()
{
    for (;;) {
        // Declared outside the lock's scope, so that the job runs with the mutex free.
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_jobReady.wait(lock, [this] { return !m_jobs.empty() || m_ending; });
            if (m_jobs.empty())
                return; // ending, and nothing left: every accepted socket was closed
            job = std::move(m_jobs.back());
            m_jobs.pop_back();
        }
        m_room.notify_one();
        job(); // serves the connection and closes its socket
    }
}
