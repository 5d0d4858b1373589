#pragma once

#include <QProcess>
#include <QStringList>

// The agent as the tests start it: headless, on ports it picks itself,
// which its readiness lines name.
namespace AgentProcess {

// --headless with both channels on port 0, then `more`. The instance lock's
// name comes from the ports, so each such agent needs a runtime folder of its
// own: see environment().
QStringList arguments(const QStringList &more = {});

// `base` with the agent's runtime folder, where its instance lock lives, in `runtimeDir`.
QProcessEnvironment environment(QProcessEnvironment base, const QString &runtimeDir);

// The same with a compile server at `compilePort`, the Arduino folder and the
// build folder below `root`, and a compile wait long enough for a loaded machine.
QStringList compilingArguments(quint16 compilePort, const QString &root);

// The ports of the two channels, read from the readiness lines on the agent's
// standard output; both 0 when they did not come within `timeoutMs`.
struct Ports
{
    quint16 event = 0;
    quint16 passth = 0;
    QStringList lines; // what was read, readiness lines and any before them
    bool ready() const { return event != 0 && passth != 0; }
};
Ports readPorts(QProcess &agent, int timeoutMs = 60000);

} // namespace AgentProcess
