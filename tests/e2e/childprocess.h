#pragma once

#include <QProcess>

// A child process that is ended (SIGTERM, then SIGKILL) when it goes out of scope.
struct ChildProcess
{
    QProcess process;
    ~ChildProcess()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};
