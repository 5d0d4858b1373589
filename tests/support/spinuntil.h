#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

// Processes events until `done` holds; false once `timeoutMs` has passed.
// For the benchmarks, which run without QtTest's event loop helpers.
template<typename Done>
bool spinUntil(Done done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer tick; // bounds each wait, so the deadline is seen
    tick.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}
