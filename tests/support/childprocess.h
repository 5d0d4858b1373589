#pragma once

#include <QProcess>
#include <QRegularExpression>

// A child process that is ended (SIGTERM, then SIGKILL) when it goes out of scope.
struct ChildProcess
{
    QProcess process;
    ~ChildProcess();
};

// The servers the tests start are told port 0 and name the port they bound
// in a line they print: no port is probed here and then lost to another
// program before the server binds it.
//
// The number in the first capture of `pattern`, read line by line from
// `channel` of `process`; 0 when no line matched within `timeoutMs`. Every
// line read, matching or not, is appended to `seen` when given.
quint16 listeningPort(QProcess &process,
                      QProcess::ProcessChannel channel,
                      const QRegularExpression &pattern,
                      int timeoutMs,
                      QStringList *seen = nullptr);

// The port the compile server reports on its log (standard error) as it
// starts. The log that follows is read as it comes, so the server never
// blocks on a full pipe, and goes to this process's standard error when
// `echo` holds.
enum class Echo { Off, On };
quint16 compileServerPort(QProcess &server, Echo echo, int timeoutMs = 60000);
