#pragma once

#include "compilesettings.h"

#include <QByteArray>
#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

// Turns one sketch into an image with its board's recipe. Thread-safe: each
// call compiles in a folder of its own and runs its own process; at most
// maxConcurrent calls compile at once, the rest wait their turn.
class SketchCompiler
{
public:
    struct Result
    {
        bool ok = false; // body is an image, else a message for the user
        QByteArray body;
        QString fileName; // the image's attachment name when ok
        QString verdict;  // a few words for the log
    };

    explicit SketchCompiler(const CompileSettings &settings);

    // `cancel`, when set while the compile waits or runs, ends it unfinished.
    Result compile(const QString &board,
                   const QByteArray &sketch,
                   const std::atomic<bool> *cancel = nullptr);

    // Whether a good compile in this process has filled the board's build
    // cache, so that its compiles no longer wait for one another.
    bool isWarm(const QString &board) const;

private:
    Result run(const QString &board,
               const BoardRecipe &recipe,
               const QByteArray &sketch,
               const std::atomic<bool> *cancel);
    static Result message(const QString &text, const QString &verdict);

    const CompileSettings m_settings;
    bool m_confined = false; // each compile runs under Landlock, else sketches are checked
    QSemaphore m_slots;
    // arduino-builder rewrites its cached core in place after a cold build, so
    // a board's compiles run one at a time until one of them has filled the
    // board's build cache. One lock per board with a cache, made once.
    std::map<QString, std::unique_ptr<std::mutex>> m_coldLocks;
    mutable QMutex m_warmMutex;
    QSet<QString> m_warmBoards;
};
