#pragma once

#include <QString>

// Hears of every page's uploads as their messages go to the page: the window
// shows them.
class UploadObserver
{
public:
    virtual ~UploadObserver() = default;
    virtual void observeProgress(const QString &port, int percent) = 0;
    virtual void observeResult(const QString &board,
                               const QString &port,
                               const QString &result,
                               const QString &message,
                               const QString &detail)
            = 0;
};
