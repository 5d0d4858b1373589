/*
 * Ends child processes and finds port numbers in their output. listeningPort() does the search on
 * either channel and blocks its caller meanwhile; compileServerPort() applies it to standard
 * error, then leaves a handler connected that empties that pipe whenever the event loop runs.
 */
#include "childprocess.h"

#include <QDeadlineTimer>

#include <cstdio>

ChildProcess::~ChildProcess()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // Waiting again after kill() lets the process be gone before the QProcess member is destroyed;
    // the two waits can take 20 s together.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

quint16 listeningPort(QProcess &process,
                      QProcess::ProcessChannel channel,
                      const QRegularExpression &pattern,
                      int timeoutMs,
                      QStringList *seen)
{
    // canReadLine() and readLine() work on the current read channel, so the caller's choice is put
    // back at the end.
    const QProcess::ProcessChannel before = process.readChannel();
    process.setReadChannel(channel);
    const QDeadlineTimer deadline(timeoutMs);
    quint16 port = 0;
    while (port == 0 && !deadline.hasExpired()) {
        // Lines already buffered are used before waiting. A wait that fails, by time-out or
        // because the process ended, gives up with 0.
        if (!process.canReadLine()
            && !process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        while (port == 0 && process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            if (seen)
                seen->append(line);
            const QRegularExpressionMatch match = pattern.match(line);
            // A captured 0 does not stop the search, since 0 means not found.
            if (match.hasMatch())
                port = quint16(match.captured(1).toUInt());
        }
    }
    process.setReadChannel(before);
    return port;
}

quint16 compileServerPort(QProcess &server, Echo echo, int timeoutMs)
{
    static const QRegularExpression listening(
            QStringLiteral("compile-server listening on \\S+:(\\d+)$"));
    QStringList seen;
    const quint16 port
            = listeningPort(server, QProcess::StandardError, listening, timeoutMs, &seen);
    const auto drain = [&server, echo] {
        const QByteArray log = server.readAllStandardError();
        if (echo == Echo::On)
            std::fwrite(log.constData(), 1, size_t(log.size()), stderr);
    };
    if (echo == Echo::On)
        std::fprintf(stderr, "%s\n", qPrintable(seen.join(QLatin1Char('\n'))));
    // Output that arrived along with the matched line raises no new signal, so it is taken once by
    // hand.
    drain();
    QObject::connect(&server, &QProcess::readyReadStandardError, &server, drain);
    return port;
}
