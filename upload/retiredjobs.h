#pragma once

#include <QDeadlineTimer>

#include <memory>

class burnThread;

// Upload jobs whose owner is gone (a page that left, the agent ending) while
// their thread is still in a call that cannot be cut short, such as a copy to
// a drive that does not answer. A running thread is never destroyed and its
// owner never waits for it: the job is kept here, and deleted on the main
// thread once its thread has ended.
class RetiredJobs
{
public:
    // Main thread: ends `job` and takes it. An Uno's run ends within a few
    // polls once told (its avrdude killed), so that end is waited for, within
    // kEndWaitMs, before the owner hands back the port it borrowed; a
    // micro:bit copy goes on to its end, and is not waited for at all.
    static void retire(std::unique_ptr<burnThread> job);
    static constexpr int kEndWaitMs = 2000;
    // Main thread: waits for the kept jobs' threads, at most until
    // `deadline`, and deletes those that ended. True when none runs.
    static bool settle(QDeadlineTimer deadline);
    // The jobs kept now.
    static int count();

    // At the agent's end: settles within kExitWaitMs; a job still running
    // then is in a call that may never return, and the process ends at once
    // (the log flushed) rather than unwinding under it.
    static void settleAtExit(int exitCode);
    static constexpr int kExitWaitMs = 3000;
};
