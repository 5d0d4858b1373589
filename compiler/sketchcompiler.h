#pragma once

#include "compilequeue.h"
#include "compilerprocess.h"
#include "compilesettings.h"
#include "sketchfiles.h"

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class MountJail;
class Sandbox;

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
    // The steps of run(), in the request's own folder `work`.
    static bool writeFolder(const QString &work,
                            const BoardRecipe &recipe,
                            const QString &cacheDir,
                            const QByteArray &sketch,
                            const SketchFiles &tabs);
    // What a compile may read, and what it may change.
    QPair<QStringList, QStringList> admitted(const QString &work,
                                             const QString &board,
                                             const BoardRecipe &recipe,
                                             const QString &cacheDir) const;
    CompilerProcess::Outcome runCompiler(const QString &work,
                                         const QString &board,
                                         const BoardRecipe &recipe,
                                         const QString &cacheDir,
                                         const Sandbox &sandbox,
                                         const MountJail *jail,
                                         const std::atomic<bool> *cancel) const;
    // The reply when the compiler did not run to its end, else nothing.
    std::optional<Result> unfinishedRun(const QString &board,
                                        const CompilerProcess::Outcome &outcome) const;
    // The image, or the compiler's messages.
    Result finishedRun(const QString &work,
                       const BoardRecipe &recipe,
                       const CompilerProcess::Outcome &outcome) const;
    static Result message(const QString &text, const QString &verdict);
    // The folder of links to the board's tools, made at construction.
    QString toolsDir(const QString &board) const;

    const CompileSettings m_settings;
    bool m_confined = false; // each compile runs under Landlock, else sketches are checked
    bool m_jailed = false;   // and on a root that shows only what it may read
    CompileQueue m_queue;
    // arduino-builder rewrites its cached core in place after a cold build, so
    // a board's compiles pass its gate in the queue one at a time until one
    // of them has filled the board's build cache.
    mutable QMutex m_warmMutex;
    QSet<QString> m_warmBoards;
};
