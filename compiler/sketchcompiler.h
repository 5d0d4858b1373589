#pragma once

#include "compilequeue.h"
#include "compilesettings.h"
#include "sketchfiles.h"

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

// Turns one sketch into an image with its board's recipe. Thread-safe: each
// call compiles in a folder of its own and runs its own process; at most
// maxConcurrent calls compile at once, the rest wait their turn in a bounded
// line (see CompileQueue).
class SketchCompiler
{
public:
    struct Result
    {
        bool ok = false; // body is an image, else a message for the user
        QByteArray body;
        QString fileName; // the image's attachment name when ok
        QString verdict;  // a few words for the log
        int status = 200; // 503 when no slot was given
        int retryAfterSeconds = 0;
        double seconds = -1; // time the compile held its slot; -1 when none ran
        // Whether the board's build cache was filled before (hit) or by this compile.
        enum class Cache { None, Hit, Miss } cache = Cache::None;
    };

    explicit SketchCompiler(const CompileSettings &settings);

    // `cancel`, when set while the compile waits or runs, ends it unfinished.
    // `client` is whose request it is, for the per-client limit; empty for
    // the server's own compiles.
    // `tabs` are the sketch's other files, written beside it.
    Result compile(const QString &board,
                   const QByteArray &sketch,
                   const std::atomic<bool> *cancel = nullptr,
                   const QString &client = {},
                   const SketchFiles &tabs = {});

    // Refuses the compiles waiting for a slot and any new ones; for shutdown.
    void refuseWaiting() { m_queue.stop(); }
    int slotCount() const { return m_queue.slotCount(); }
    int slotsInUse() const { return m_queue.inUse(); }
    int waiting() const { return m_queue.waiting(); }

    // Whether a good compile in this process has filled the board's build
    // cache, so that its compiles no longer wait for one another.
    bool isWarm(const QString &board) const;

private:
    Result run(const QString &board,
               const BoardRecipe &recipe,
               const QByteArray &sketch,
               const SketchFiles &tabs,
               const std::atomic<bool> *cancel);
    static Result message(const QString &text, const QString &verdict);
    // The folder of links to the board's tools, made at construction.
    QString toolsDir(const QString &board) const;

    const CompileSettings m_settings;
    bool m_confined = false; // each compile runs under Landlock, else sketches are checked
    CompileQueue m_queue;
    // arduino-builder rewrites its cached core in place after a cold build, so
    // a board's compiles pass its gate in the queue one at a time until one
    // of them has filled the board's build cache.
    mutable QMutex m_warmMutex;
    QSet<QString> m_warmBoards;
};
