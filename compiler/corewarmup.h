#pragma once

#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

class SketchCompiler;

// Compiles a small sketch once for each given board, in the background, so
// that the board's build cache holds its core before the first sketch from a
// page arrives (a cold nRF5 core takes seconds, one file at a time). A page's
// compile that comes while its board warms up waits for the warm-up and then
// runs warm; one for a board whose turn has not come compiles at once, as it
// would without a warm-up. The boards are warmed a few at a time, leaving a
// compile slot to the pages. Thread-safe.
class CoreWarmUp
{
public:
    enum class State { Waiting, Warming, Warm, Failed, Cancelled };

    // In the order given, at most `atOnce` boards at a time.
    CoreWarmUp(SketchCompiler &compiler, QStringList boards, int atOnce);
    // Cancels the compiles still running and waits for their threads.
    ~CoreWarmUp();
    CoreWarmUp(const CoreWarmUp &) = delete;
    CoreWarmUp &operator=(const CoreWarmUp &) = delete;

    // Starts the threads; `finished` is called on the last of them once every
    // board's warm-up has ended.
    void start(std::function<void()> finished = {});

    // Whether every board's warm-up has ended, warm or not.
    bool done() const { return m_remaining.load() == 0; }
    State state(const QString &board) const;
    // Why a board's warm-up failed: the first line of the compiler's message.
    QString failure(const QString &board) const;
    QStringList boards() const { return m_boards; }

    static QString stateName(State state);

private:
    void work();
    void warm(const QString &board);

    SketchCompiler &m_compiler;
    const QStringList m_boards;
    const int m_atOnce;
    std::atomic<int> m_next{0};
    std::function<void()> m_finished;
    std::atomic<bool> m_cancel{false};
    std::atomic<int> m_remaining;
    mutable QMutex m_mutex;
    QMap<QString, State> m_states;
    QMap<QString, QString> m_failures;
    std::vector<std::thread> m_threads;
};
