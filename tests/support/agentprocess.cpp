/*
 * Builds the command line and environment of an agent child process and reads from its output
 * which ports it bound. The ports are passed as 0, so a caller starts the process with these
 * arguments and then calls readPorts() to learn the real numbers. compilingArguments() extends the
 * same base list, so readPorts() serves both kinds of agent.
 */
#include "agentprocess.h"

#include "childprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>

namespace AgentProcess {

QStringList arguments(const QStringList &more)
{
    return QStringList{QStringLiteral("--headless"),
                       QStringLiteral("--event-port"),
                       QStringLiteral("0"),
                       QStringLiteral("--passth-port"),
                       QStringLiteral("0")}
           + more;
}

QProcessEnvironment environment(QProcessEnvironment base, const QString &runtimeDir)
{
    base.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    return base;
}

QStringList compilingArguments(quint16 compilePort, const QString &root)
{
    // filePath() only joins names: neither folder is created or checked here.
    const QDir dir(root);
    return arguments({QStringLiteral("--compile-port"),
                      QString::number(compilePort),
                      // A loaded machine's compile may take longer than the 6 s a user's does.
                      QStringLiteral("--compile-wait"),
                      QStringLiteral("120000"),
                      QStringLiteral("--arduino-path"),
                      dir.filePath(QStringLiteral("arduino")),
                      QStringLiteral("--build-dir"),
                      dir.filePath(QStringLiteral("build"))});
}

Ports readPorts(QProcess &agent, int timeoutMs)
{
    static const QRegularExpression event(
            QStringLiteral("^event channel listening on ws://[^ ]*:(\\d+)"));
    static const QRegularExpression passth(
            QStringLiteral("^passthrough channel listening on ws://[^ ]*:(\\d+)"));
    // One deadline covers both searches: if the event line takes 45000 of 60000 ms, about 15000
    // remain for the passthrough line.
    const QDeadlineTimer deadline(timeoutMs);
    Ports ports;
    ports.event = listeningPort(agent, QProcess::StandardOutput, event, timeoutMs, &ports.lines);
    // The event line must come first, since the first search consumes the lines it passes over.
    if (ports.event != 0)
        ports.passth = listeningPort(agent,
                                     QProcess::StandardOutput,
                                     passth,
                                     int(qMax<qint64>(1, deadline.remainingTime())),
                                     &ports.lines);
    // A half result is cleared, so a caller gets both ports or neither; `lines` still holds what
    // was read.
    if (!ports.ready())
        ports.event = ports.passth = 0;
    return ports;
}

} // namespace AgentProcess
