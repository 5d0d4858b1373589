#include "retiredjobs.h"

#include "uploadlog.h"

#include "burnthread.h"

#include <QDebug>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Main thread only. Never freed: a job still running at the very end is
// left to the process's end, reachable.
std::vector<burnThread *> &kept()
{
    static auto *jobs = new std::vector<burnThread *>;
    return *jobs;
}

void forget(burnThread *job)
{
    std::vector<burnThread *> &jobs = kept();
    jobs.erase(std::remove(jobs.begin(), jobs.end(), job), jobs.end());
}

} // namespace

void RetiredJobs::retire(std::unique_ptr<burnThread> job)
{
    if (!job || !job->isRunning())
        return;
    job->burnThread_kill_board_process();
    if (job->board() != UploadKind::Board::Microbit && job->wait(QDeadlineTimer(kEndWaitMs)))
        return;
    burnThread *raw = job.release();
    qCInfo(lcUpload).noquote() << "an upload to" << raw->comNum()
                               << "is still under way as its page goes; it ends on its own";
    kept().push_back(raw);
    // Emitted from the thread as it ends; the wait covers the last steps
    // of its end, which follow the signal.
    QObject::connect(raw, &QThread::finished, raw, [raw] {
        if (!raw->wait(QDeadlineTimer(5000)))
            return; // settle() deletes it later
        forget(raw);
        raw->deleteLater();
    });
}

bool RetiredJobs::settle(QDeadlineTimer deadline)
{
    const std::vector<burnThread *> jobs = kept();
    for (burnThread *job : jobs) {
        if (!job->wait(deadline))
            continue;
        forget(job);
        delete job;
    }
    return kept().empty();
}

int RetiredJobs::count()
{
    return int(kept().size());
}

void RetiredJobs::settleAtExit(int exitCode)
{
    if (settle(QDeadlineTimer(kExitWaitMs)))
        return;
    qCWarning(lcUpload).noquote() << count()
                                  << "upload(s) still in a drive call that does not return; "
                                     "ending without them";
    std::fflush(nullptr);
    std::_Exit(exitCode);
}
