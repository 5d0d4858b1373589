#pragma once

#include <QStringList>

#include <thread>

class SketchCompiler;

// Builds each board's core once when the server starts, in the background,
// so that the first pupil's compile is a warm one and /healthz can tell a
// load balancer when the server is worth sending to.
class CoreWarmUp
{
public:
    explicit CoreWarmUp(SketchCompiler &compiler);
    // Waits for the warm-up; cancel the compiler's work first to end it early.
    ~CoreWarmUp();
    CoreWarmUp(const CoreWarmUp &) = delete;
    CoreWarmUp &operator=(const CoreWarmUp &) = delete;

    // Compiles an empty sketch for each of `boards`, one after another.
    void start(const QStringList &boards);

private:
    SketchCompiler &m_compiler;
    std::thread m_thread;
};
