#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The check page's worker threads: a fixed few, where the library's own pool
// keeps one per core idle. Accepted connections wait for a worker in a
// bounded list; while it is full the accepting thread waits as well, so a
// flood of connections waits in the kernel's backlog rather than holding the
// agent's descriptors, which the channels need. The newest waiting
// connection is served first: a request that just came is not queued behind
// a burst of connections that each stall until their read time-out.
class CheckPagePool : public httplib::TaskQueue
{
public:
    CheckPagePool(std::size_t threads, std::size_t maxWaiting);
    ~CheckPagePool() override;
    CheckPagePool(const CheckPagePool &) = delete;
    CheckPagePool &operator=(const CheckPagePool &) = delete;

    void enqueue(std::function<void()> job) override;
    // Serves what waits, then ends the threads.
    void shutdown() override;

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_jobReady; // a job waits, or the end came
    std::condition_variable m_room;     // the waiting list has room again
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    std::size_t m_maxWaiting;
    bool m_ending = false;
};
