/*
 * Runs one fixed sketch through the shared SketchCompiler for each board, on a small pool of
 * threads. start() launches the threads, which take board indexes from one atomic counter, so a
 * slow board holds up only its own thread. Each board's state goes from Waiting to Warming to a
 * final state under the mutex that state() and failure() also take. The thread that brings the
 * count of remaining boards to zero logs the total and calls the finished callback. The destructor
 * sets the cancel flag and joins, so whatever the callback uses must outlive this object.
 */
#include "corewarmup.h"

#include "compilerlog.h"
#include "sketchcompiler.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>

namespace {
// What most first sketches use, so that the compiler and the parts of the
// core they need are in the file cache as well.
const QByteArray kSketch = "void setup() { Serial.begin(9600); pinMode(2, OUTPUT); }\n"
                           "void loop() { Serial.println(millis()); digitalWrite(2, HIGH);"
                           " delay(500); }\n";
} // namespace

// The thread count lies between 1 and the number of boards: 4 at once for 2 boards gives 2. The
// inner qMax keeps the upper bound at 1 for an empty list, since qBound needs min <= max.
CoreWarmUp::CoreWarmUp(SketchCompiler &compiler, QStringList boards, int atOnce)
    : m_compiler(compiler)
    , m_boards(std::move(boards))
    , m_atOnce(qBound(1, atOnce, qMax(1, int(m_boards.size()))))
    , m_remaining(int(m_boards.size()))
{
    for (const QString &board : m_boards)
        m_states.insert(board, State::Waiting);
}

CoreWarmUp::~CoreWarmUp()
{
    // Set before the joins: running compiles were given this flag's address, and without it each
    // join would wait for the full compile.
    m_cancel = true;
    for (std::thread &thread : m_threads)
        thread.join();
}

void CoreWarmUp::start(std::function<void()> finished)
{
    // Stored before any thread exists, so the threads can read it without a lock.
    m_finished = std::move(finished);
    // With no boards no thread would count down to zero, so the callback runs here, on the
    // caller's thread.
    if (m_boards.isEmpty()) {
        if (m_finished)
            m_finished();
        return;
    }
    for (int i = 0; i < m_atOnce; ++i)
        m_threads.emplace_back([this] { work(); });
}

void CoreWarmUp::work()
{
    // The post-increment hands out each index once. With 3 boards and 2 threads, m_next ends at 5,
    // as each thread takes one index past the end before it stops.
    for (int i = m_next++; i < m_boards.size(); i = m_next++)
        warm(m_boards.at(i));
}

void CoreWarmUp::warm(const QString &board)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_states[board] = State::Warming;
    }
    QElapsedTimer timer;
    timer.start();
    // A page's compile may have come first.
    const SketchCompiler::Result result = m_compiler.isWarm(board)
                                                  ? SketchCompiler::Result{true, {}, {}, {}}
                                                  : m_compiler.compile(board, kSketch, &m_cancel);
    // Success is tested first, so a compile that finished just as the flag was set still counts as
    // warm. A failure after the flag is set is put down to the cancelling and logs no warning.
    const State state = result.ok ? State::Warm : m_cancel ? State::Cancelled : State::Failed;
    const QString firstLine
            = QString::fromUtf8(result.body.left(1024)).section(QLatin1Char('\n'), 0, 0);
    {
        // State and message change under one lock, so a reader that sees Failed also finds the
        // text.
        const QMutexLocker lock(&m_mutex);
        m_states[board] = state;
        if (state == State::Failed)
            m_failures[board] = firstLine;
    }
    if (state == State::Warm) {
        qCInfo(lcCompiler).noquote()
                << QStringLiteral("board %1 warm in %2 ms").arg(board).arg(timer.elapsed());
    } else if (state == State::Failed) {
        qCWarning(lcCompiler).noquote()
                << QStringLiteral("board %1: warm-up compile failed: %2").arg(board, firstLine);
    }
    // Reached for cancelled and failed boards too. The final state is stored before the decrement,
    // so the last thread counts every board's result.
    if (--m_remaining == 0) {
        int warm = 0;
        {
            const QMutexLocker lock(&m_mutex);
            for (const State each : std::as_const(m_states))
                warm += each == State::Warm ? 1 : 0;
        }
        qCInfo(lcCompiler).noquote() << QStringLiteral("warm-up done: %1 of %2 boards warm")
                                                .arg(warm)
                                                .arg(m_boards.size());
        // Called with the mutex released, so the callback may call state() or failure().
        if (m_finished)
            m_finished();
    }
}

CoreWarmUp::State CoreWarmUp::state(const QString &board) const
{
    const QMutexLocker lock(&m_mutex);
    // A board that was never listed also reads as Waiting.
    return m_states.value(board, State::Waiting);
}

QString CoreWarmUp::failure(const QString &board) const
{
    const QMutexLocker lock(&m_mutex);
    return m_failures.value(board);
}

QString CoreWarmUp::stateName(State state)
{
    switch (state) {
    case State::Waiting:
        return QStringLiteral("waiting");
    case State::Warming:
        return QStringLiteral("warming");
    case State::Warm:
        return QStringLiteral("warm");
    case State::Failed:
        return QStringLiteral("failed");
    case State::Cancelled:
        return QStringLiteral("cancelled");
    }
    return {};
}
