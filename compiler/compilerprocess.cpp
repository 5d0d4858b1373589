#include "compilerprocess.h"

#include "mountjail.h"
#include "sandbox.h"

#include <QDeadlineTimer>

#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
// How often output is drained while the compiler runs: bounds memory and
// keeps the deadline check fine-grained.
constexpr int kSliceMs = 100;
constexpr int kSandboxFailed = 126;
} // namespace

CompilerProcess::CompilerProcess(QObject *parent)
    : QProcess(parent)
{
    setProcessChannelMode(QProcess::MergedChannels);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier([this] { prepareChild(); });
#endif
}

CompilerProcess::~CompilerProcess()
{
    if (state() != QProcess::NotRunning) {
        killGroup();
        waitForFinished(5000);
    }
}

CompilerProcess::Outcome CompilerProcess::run(const QStringList &arguments,
                                              const QString &workingDirectory,
                                              int timeoutMs,
                                              qint64 maxOutput,
                                              const std::atomic<bool> *cancel)
{
    Outcome outcome;
    if (arguments.isEmpty()) {
        outcome.error = QStringLiteral("empty command");
        return outcome;
    }
    setWorkingDirectory(workingDirectory);
    setProgram(arguments.first());
    setArguments(arguments.mid(1));
    const QDeadlineTimer deadline(timeoutMs);
    start(QIODevice::ReadOnly);
    if (!waitForStarted(qMax(1, int(deadline.remainingTime())))) {
        outcome.error = errorString();
        return outcome;
    }
    outcome.started = true;
    while (!waitForFinished(
            int(qMin<qint64>(kSliceMs, qMax<qint64>(1, deadline.remainingTime()))))) {
        drainOutput(outcome, maxOutput);
        if (state() == QProcess::NotRunning)
            break;
        const bool cancelled = cancel && cancel->load();
        if (cancelled || deadline.hasExpired()) {
            outcome.timedOut = !cancelled;
            outcome.cancelled = cancelled;
            killGroup();
            waitForFinished(5000);
            return outcome;
        }
    }
    drainOutput(outcome, maxOutput);
    outcome.exitCode = exitStatus() == QProcess::NormalExit ? exitCode() : -1;
    return outcome;
}

bool CompilerProcess::ranOutOfMemory(const QByteArray &output)
{
    // gcc's and the binutils' words for a failed allocation, and a C++
    // program's (arduino-builder's tools, the linker plugin).
    const QByteArray text = output.toLower();
    for (const char *said :
         {"out of memory", "memory exhausted", "cannot allocate memory", "std::bad_alloc"}) {
        if (text.contains(said))
            return true;
    }
    return false;
}

void CompilerProcess::prepareChild()
{
    ::setpgid(0, 0);
    // Inherited by everything the compile starts. A sketch can make the
    // compiler take gigabytes (macros that expand to one another), in every
    // slot at once.
    if (m_memoryBytes > 0) {
        const rlimit memory{rlim_t(m_memoryBytes), rlim_t(m_memoryBytes)};
        ::setrlimit(RLIMIT_AS, &memory);
    }
    if (m_cpuSeconds > 0) {
        // SIGXCPU at the soft bound, SIGKILL a little after.
        const rlimit cpu{rlim_t(m_cpuSeconds), rlim_t(m_cpuSeconds + 5)};
        ::setrlimit(RLIMIT_CPU, &cpu);
    }
    if ((m_jail && !m_jail->enter()) || (m_rulesetFd >= 0 && !Sandbox::enter(m_rulesetFd))) {
        // Never run the compiler unconfined; the message goes out with its
        // output (stderr is already the merged channel here).
        static const char message[] = "compile-server: cannot enter the compiler sandbox\n";
        [[maybe_unused]] const ssize_t written = ::write(2, message, sizeof message - 1);
        ::_exit(kSandboxFailed);
    }
}

void CompilerProcess::drainOutput(Outcome &outcome, qint64 maxOutput)
{
    const QByteArray chunk = readAll();
    const qint64 room = maxOutput - outcome.output.size();
    if (chunk.size() > room) {
        outcome.output.append(chunk.constData(), int(qMax<qint64>(0, room)));
        outcome.truncated = true;
    } else {
        outcome.output.append(chunk);
    }
}

void CompilerProcess::killGroup()
{
    // Only while the leader is unreaped is its pid sure to name our group.
    const qint64 pid = processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
}
