#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <atomic>

class MountJail;

// Runs one compiler command in a process group of its own, so that a compile
// past its time bound is killed together with everything it started (the
// compilers arduino-builder runs, a shell's children). Meant to be created and
// used on one thread without an event loop.
class CompilerProcess : public QProcess
{
    Q_OBJECT
public:
    struct Outcome
    {
        bool started = false;
        bool timedOut = false;
        bool cancelled = false;
        int exitCode = -1;
        QByteArray output; // stdout and stderr merged, at most maxOutput bytes
        bool truncated = false;
        QString error; // why it did not start
    };

    explicit CompilerProcess(QObject *parent = nullptr);
    ~CompilerProcess() override;

    // The child enters this Landlock ruleset (see Sandbox) before it runs the
    // compiler; -1 for none. The descriptor must stay open until run() ends.
    void setSandbox(int rulesetFd) { m_rulesetFd = rulesetFd; }
    // The child enters this root of its own (see MountJail) first; null for
    // none. Must outlive run().
    void setJail(const MountJail *jail) { m_jail = jail; }
    // Each process of the compile may map at most `memoryBytes` and use at
    // most `cpuSeconds` of processor time; 0 for no bound. A compiler past
    // its memory bound fails to allocate and says so (see ranOutOfMemory()).
    void setLimits(quint64 memoryBytes, quint64 cpuSeconds)
    {
        m_memoryBytes = memoryBytes;
        m_cpuSeconds = cpuSeconds;
    }
    // Whether a compile's output tells of a compiler that could not get the
    // memory it asked for.
    static bool ranOutOfMemory(const QByteArray &output);

    // Runs `arguments` (program first) in `workingDirectory`, waits at most
    // `timeoutMs`, then kills the group; kills it as well once `cancel` is
    // set.
    Outcome run(const QStringList &arguments,
                const QString &workingDirectory,
                int timeoutMs,
                qint64 maxOutput,
                const std::atomic<bool> *cancel = nullptr);

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override
    {
        prepareChild();
    }
#endif

private:
    // Runs in the child between fork and exec: async-signal-safe calls only.
    void prepareChild();
    void drainOutput(Outcome &outcome, qint64 maxOutput);
    void killGroup();

    int m_rulesetFd = -1;
    const MountJail *m_jail = nullptr;
    quint64 m_memoryBytes = 0;
    quint64 m_cpuSeconds = 0;
};
