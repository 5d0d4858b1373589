/*
 * Compiles a sketch for a named board and returns either the image or a text saying why there is
 * none. The constructor settles how compiles are confined, and later calls rely on that choice.
 * compile() makes the cheap refusals first, waits for a slot in the queue, and hands over to
 * run(), which prepares a temporary folder, sets up the confinement, starts the compiler and turns
 * its outcome into a Result. Compiles share the queue and the set of warm boards, which has a
 * mutex of its own.
 */
#include "sketchcompiler.h"

#include "compilerlog.h"

#include "compileroutput.h"
#include "compilerprocess.h"
#include "mountjail.h"
#include "sandbox.h"
#include "sketchcheck.h"
#include "toolsfolder.h"

#include <QDebug>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <mutex>

namespace {

// The flush matters: QFile buffers, so a full disk might otherwise go unnoticed until the file is
// closed, where the error would be lost.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.flush();
}

} // namespace

SketchCompiler::SketchCompiler(const CompileSettings &settings)
    : m_settings(settings)
    , m_queue(CompileQueue::Limits{settings.maxConcurrent,
                                   settings.queueLimit(),
                                   settings.perClientLimit(),
                                   std::chrono::milliseconds(settings.queueTimeoutMs)})
{
    const int abi = Sandbox::abiVersion();
    // When this is false, whether by choice or for want of Landlock, compile() puts each sketch
    // through SketchCheck instead.
    m_confined = settings.sandbox != CompileSettings::Sandbox::Check && abi > 0;
    if (m_confined) {
        qCInfo(lcCompiler).noquote()
                << QStringLiteral("compiler sandbox: Landlock ABI %1").arg(abi);
    } else {
        qCInfo(lcCompiler).noquote()
                << QStringLiteral("compiler sandbox: %1; sketches that include files outside"
                                  " their folder or use assembler includes are refused")
                           .arg(abi > 0 ? QStringLiteral("off (--sandbox check)")
                                        : QStringLiteral("this kernel has no Landlock"));
    }
    // The jail comes on top of Landlock and is not tried without it. Lacking it is logged and does
    // not stop compiles. Asking here also gets the forked trial done before the first request.
    if (m_confined) {
        QString reason;
        m_jailed = MountJail::available(&reason);
        qCInfo(lcCompiler).noquote()
                << (m_jailed ? QStringLiteral("compiler sandbox: each compile sees only the folders"
                                              " it may read (mount namespace)")
                             : QStringLiteral("compiler sandbox: no mount namespace (%1); a sketch"
                                              " can still tell whether a path outside its folders"
                                              " exists")
                                       .arg(reason));
    }
    // A board whose tools folder cannot be made stays configured; the problem is just logged.
    for (auto it = settings.boards.cbegin(); it != settings.boards.cend(); ++it) {
        if (it->tools.isEmpty() || !it->unavailable.isEmpty())
            continue;
        const QString problem = ToolsFolder::make(toolsDir(it.key()), it->tools);
        if (!problem.isEmpty())
            qCWarning(lcCompiler).noquote()
                    << QStringLiteral("board %1: tools folder: %2").arg(it.key(), problem);
    }
}

QString SketchCompiler::toolsDir(const QString &board) const
{
    // A dot keeps it apart from the boards' own caches: no board name has one.
    return m_settings.buildCacheDir + QStringLiteral("/.tools/") + board;
}

// The refusals run from cheap to costly and come before a slot is taken, so a bad request does not
// hold up others. The board's name is checked before run() makes it part of a path. `cancel` may
// be null.
SketchCompiler::Result SketchCompiler::compile(const QString &board,
                                               const QByteArray &sketch,
                                               const std::atomic<bool> *cancel,
                                               const QString &client,
                                               const SketchFiles &tabs)
{
    if (sketch.size() > m_settings.maxSketchBytes) {
        return message(QStringLiteral("sketch too large: %1 bytes, limit %2")
                               .arg(sketch.size())
                               .arg(m_settings.maxSketchBytes),
                       QStringLiteral("sketch too large"));
    }
    const QString tabsProblem = tabs.problem(sketch.size(), m_settings.maxSketchBytes);
    if (!tabsProblem.isEmpty())
        return message(QStringLiteral("sketch files refused: ") + tabsProblem,
                       QStringLiteral("sketch files refused"));
    if (!BoardRecipe::isValidBoardName(board))
        return message(QStringLiteral("invalid board name"), QStringLiteral("invalid board name"));
    const auto recipe = m_settings.boards.constFind(board);
    if (recipe == m_settings.boards.cend()) {
        return message(QStringLiteral("no compiler is configured for board %1").arg(board),
                       QStringLiteral("unknown board"));
    }
    if (!recipe->unavailable.isEmpty())
        return message(recipe->unavailable, QStringLiteral("board unavailable"));

    if (!m_confined) {
        QString problem = SketchCheck::problem(sketch);
        // The main sketch was checked first, and its problem is reported without a name. A tab's
        // problem gets the tab's name in front, and the first problem ends the search.
        for (const SketchFiles::File &tab : tabs.files()) {
            if (!problem.isEmpty())
                break;
            problem = SketchCheck::problem(tab.content);
            if (!problem.isEmpty())
                problem = tab.name + QStringLiteral(": ") + problem;
        }
        if (!problem.isEmpty())
            return message(QStringLiteral("sketch refused: ") + problem,
                           QStringLiteral("sketch refused"));
    }

    if (cancel && cancel->load())
        return message(QStringLiteral("compile cancelled"), QStringLiteral("cancelled"));
    // A cold board's compiles pass its gate one at a time; waiting there,
    // they hold no slot another board's compile could use.
    const bool cached = recipe->usesBuildCache();
    // A board without a build cache names no gate. The slot is a local of compile(), so it is held
    // through run() and until the gate has been opened.
    const CompileQueue::Slot slot = m_queue.acquire(client, cached ? board : QString());
    if (!slot) {
        Result busy = message(slot.refusal(), QStringLiteral("busy"));
        busy.status = 503;
        busy.retryAfterSeconds = slot.retryAfterSeconds();
        return busy;
    }
    // Started after the slot was granted, so the time spent waiting in the queue is not counted.
    QElapsedTimer timer;
    timer.start();
    Result result = run(board, *recipe, sketch, tabs, cancel);
    result.seconds = double(timer.nsecsElapsed()) / 1e9;
    // Holding the gate means that the board was cold, hence a miss. A board without a build cache
    // keeps the default of Result.
    if (cached)
        result.cache = slot.holdsGate() ? Result::Cache::Miss : Result::Cache::Hit;
    // A failed compile proves nothing about the cache, so the board stays cold. It is marked warm
    // before the gate opens, so that compiles let through find isWarm() true, and the mutex is
    // released before the queue is called, so the two are not held together.
    if (slot.holdsGate() && result.ok) {
        {
            const QMutexLocker lock(&m_warmMutex);
            m_warmBoards.insert(board);
        }
        m_queue.openGate(board);
    }
    return result;
}

// True once a compile that held the board's gate has succeeded. The lock is needed because
// compile() may be inserting at the same time.
bool SketchCompiler::isWarm(const QString &board) const
{
    const QMutexLocker lock(&m_warmMutex);
    return m_warmBoards.contains(board);
}

SketchCompiler::Result SketchCompiler::run(const QString &board,
                                           const BoardRecipe &recipe,
                                           const QByteArray &sketch,
                                           const SketchFiles &tabs,
                                           const std::atomic<bool> *cancel)
{
    // Deleted with all its contents when run() returns, so whatever the Result needs must be in
    // memory by then. The build cache lies elsewhere and stays.
    const QTemporaryDir work(m_settings.tempDir + QStringLiteral("/compile-XXXXXX"));
    const QString cacheDir = m_settings.buildCacheDir + QLatin1Char('/') + board;
    if (!work.isValid() || !writeFolder(work.path(), recipe, cacheDir, sketch, tabs)) {
        return message(QStringLiteral("cannot prepare a folder to compile in"),
                       QStringLiteral("server error"));
    }
    // Has to outlive runCompiler(): its destructor closes the ruleset's descriptor, which the
    // child applies.
    Sandbox sandbox;
    MountJail jail;
    // An empty folder in the request's, where its root is put together.
    const QString stage = QDir(work.path()).filePath(QStringLiteral("root"));
    QString error;
    if (m_confined) {
        const auto [readable, writable] = admitted(work.path(), board, recipe, cacheDir);
        // Both layers get the same lists, so what the jail shows matches what Landlock allows. If
        // either cannot be set up, the compile is refused rather than run with less confinement
        // than was announced. build() and plan() fill `error` when they fail, so an empty one
        // means that mkdir() failed.
        if (!sandbox.build(readable, writable, &error)
            || (m_jailed
                && (!QDir().mkdir(stage)
                    || !jail.plan(readable + writable, stage, work.path(), &error)))) {
            return message(QStringLiteral("cannot confine the compiler: %1")
                                   .arg(error.isEmpty() ? QStringLiteral("no folder for its root")
                                                        : error),
                           QStringLiteral("server error"));
        }
    }
    const CompilerProcess::Outcome outcome = runCompiler(
            work.path(), board, recipe, cacheDir, sandbox, m_jailed ? &jail : nullptr, cancel);
    if (const std::optional<Result> unfinished = unfinishedRun(board, outcome))
        return *unfinished;
    return finishedRun(work.path(), recipe, outcome);
}

// Lays out sketch/ for the sources, build/ for the image and tmp/ for the compilers' own files.
// mkpath() is content with a folder that exists, as the cache does after the first compile. After
// a failure the remaining files are not written.
bool SketchCompiler::writeFolder(const QString &work,
                                 const BoardRecipe &recipe,
                                 const QString &cacheDir,
                                 const QByteArray &sketch,
                                 const SketchFiles &tabs)
{
    const QDir root(work);
    // arduino-builder wants the sketch named after its folder.
    bool written = root.mkpath(QStringLiteral("sketch")) && root.mkpath(QStringLiteral("build"))
                   && root.mkpath(QStringLiteral("tmp"))
                   && (!recipe.usesBuildCache() || QDir().mkpath(cacheDir))
                   && writeFile(root.filePath(QStringLiteral("sketch/") + SketchFiles::mainName()),
                                sketch);
    // Plain names (checked): each lands in the sketch's folder and nowhere else.
    for (const SketchFiles::File &tab : tabs.files())
        written = written
                  && writeFile(root.filePath(QStringLiteral("sketch/") + tab.name), tab.content);
    return written;
}

// Returns the readable paths first and the writable ones second, the order in which run() unpacks
// them. A board without tools may have no tools folder; naming it does no harm, as
// Sandbox::build() and MountJail::plan() pass over missing paths.
QPair<QStringList, QStringList> SketchCompiler::admitted(const QString &work,
                                                         const QString &board,
                                                         const BoardRecipe &recipe,
                                                         const QString &cacheDir) const
{
    QStringList writable{work};
    if (recipe.usesBuildCache())
        writable.append(cacheDir);
    return {Sandbox::systemReadable() + recipe.readable + QStringList{toolsDir(board)},
            writable + recipe.writable};
}

// The memory limit is widened to 64 bits before it is multiplied, so 4096 MiB gives 4294967296
// bytes instead of overflowing. The processor time is in whole seconds, rounded down plus one: a
// timeout of 1500 ms gives 2, so it is never zero and lies above the wall-clock bound.
CompilerProcess::Outcome SketchCompiler::runCompiler(const QString &work,
                                                     const QString &board,
                                                     const BoardRecipe &recipe,
                                                     const QString &cacheDir,
                                                     const Sandbox &sandbox,
                                                     const MountJail *jail,
                                                     const std::atomic<bool> *cancel) const
{
    const QDir root(work);
    // These are paths as the server sees them. They hold inside the jail too, because it mounts
    // each folder at its own path.
    const QMap<QString, QString> placeholders{
            {QStringLiteral("sketch_dir"), root.filePath(QStringLiteral("sketch"))},
            {QStringLiteral("sketch_file"),
             root.filePath(QStringLiteral("sketch/") + SketchFiles::mainName())},
            {QStringLiteral("output_dir"), root.filePath(QStringLiteral("build"))},
            {QStringLiteral("build_cache"), cacheDir},
            {QStringLiteral("tools_dir"), toolsDir(board)},
    };
    CompilerProcess process;
    // This is -1 when run() built no ruleset.
    process.setSandbox(sandbox.fd());
    process.setJail(jail);
    // Processor time in any one process can only reach the wall-clock bound
    // by a process that outlives the group kill.
    process.setLimits(quint64(m_settings.compileMemoryMiB) * 1024 * 1024,
                      quint64(m_settings.compileTimeoutMs) / 1000 + 1);
    // The compilers' own temporary files (gcc's cc*.s) outlive a killed
    // compile; in the request's folder they go with it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"TMPDIR", "TMP", "TEMP"})
        environment.insert(QLatin1String(name), root.filePath(QStringLiteral("tmp")));
    process.setProcessEnvironment(environment);
    return process.run(recipe.arguments(placeholders),
                       work,
                       m_settings.compileTimeoutMs,
                       m_settings.maxMessageBytes,
                       cancel);
}

// Handles the outcomes in which the exit code says nothing about the sketch. A compiler that never
// started is reported first, and a cancel goes before a timeout. An empty return sends run() on to
// finishedRun().
std::optional<SketchCompiler::Result>
SketchCompiler::unfinishedRun(const QString &board, const CompilerProcess::Outcome &outcome) const
{
    if (!outcome.started) {
        return message(QStringLiteral("cannot start the compiler for board %1: %2")
                               .arg(board, outcome.error),
                       QStringLiteral("compiler did not start"));
    }
    if (outcome.cancelled)
        return message(QStringLiteral("compile cancelled"), QStringLiteral("cancelled"));
    if (outcome.timedOut) {
        return message(
                QStringLiteral("compile timed out after %1 ms").arg(m_settings.compileTimeoutMs),
                QStringLiteral("timed out"));
    }
    return std::nullopt;
}

SketchCompiler::Result SketchCompiler::finishedRun(const QString &work,
                                                   const BoardRecipe &recipe,
                                                   const CompilerProcess::Outcome &outcome) const
{
    QFile image(QDir(work).filePath(QStringLiteral("build/") + recipe.output));
    // Success takes both an exit code of 0 and an image that can be opened. A compiler that claims
    // success without leaving one falls through to the failure text below.
    if (outcome.exitCode == 0 && image.open(QIODevice::ReadOnly)) {
        Result result;
        result.ok = true;
        result.body = image.readAll();
        result.fileName = recipe.attachmentName();
        result.verdict = QStringLiteral("image %1 bytes").arg(result.body.size());
        return result;
    }

    // The user's sketch is "sketch/sketch.ino", not a path in our temp folder.
    QByteArray text
            = CompilerOutput::forUser(outcome.output, work, m_settings.arduino.existingLibraries());
    // Looked for just when a limit is set, and put in front so that the cause is read before the
    // errors it led to.
    if (m_settings.compileMemoryMiB > 0 && CompilerProcess::ranOutOfMemory(text)) {
        text.prepend(QStringLiteral("the compile used more than %1 MiB\n")
                             .arg(m_settings.compileMemoryMiB)
                             .toUtf8());
    }
    if (outcome.truncated)
        text.append("\n[compiler output truncated]\n");
    // Tested last, so it applies when neither the compiler nor the notes above had anything to
    // say. With exit code 1 and an output named a.hex it reads "compiler exited with code 1 and
    // produced no a.hex".
    if (text.trimmed().isEmpty()) {
        text = QStringLiteral("compiler exited with code %1 and produced no %2")
                       .arg(outcome.exitCode)
                       .arg(recipe.output)
                       .toUtf8();
    }
    Result result;
    result.body = text;
    result.verdict = QStringLiteral("compile failed");
    return result;
}

// Builds the results that come without compiler output: `text` is the full explanation and becomes
// the body, `verdict` a short fixed phrase. `ok` is left at its default, as for a failed compile.
SketchCompiler::Result SketchCompiler::message(const QString &text, const QString &verdict)
{
    Result result;
    result.body = text.toUtf8();
    result.verdict = verdict;
    return result;
}
