/*
 * Starts the compile server and sees it through to an orderly stop. The order matters: signals are
 * blocked first, then options are parsed, logging is set up and the port is bound, and only then
 * do the warm-up and the signal waiter start. The main thread stays in listen() while the waiter
 * turns SIGINT or SIGTERM into server.stop(). The exit code is 1 for bad settings, a failed bind
 * or a failed listen(), otherwise 0.
 */
#include "compilerlog.h"
#include "compileserver.h"
#include "compilesettings.h"
#include "logfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

namespace {

// One set serves both the mask and sigwait(), which needs its signals blocked beforehand;
// otherwise their default action would end the process without server.stop().
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

int main(int argc, char *argv[])
{
    // Blocked before any thread starts, so every thread inherits the mask and
    // only the waiter below receives them.
    const sigset_t stopSet = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("compile-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BOARDLINK_VERSION));

    QCommandLineParser parser;
    CompileSettings::addOptions(parser);
    // For --help, --version or an unknown option this prints its text and exits the process, so
    // nothing below runs.
    parser.process(app);
    QString error;
    const std::optional<CompileSettings> settings = CompileSettings::fromParser(parser, &error);
    if (!settings) {
        std::fprintf(stderr, "compile-server: %s\n", qPrintable(error));
        return 1;
    }

    // A pattern set in the environment takes precedence over this one.
    if (qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN"))
        qSetMessagePattern(QStringLiteral("%{time yyyy-MM-dd hh:mm:ss.zzz} "
                                          "%{if-category}%{category}: %{endif}%{message}"));
    QString logError;
    // A log file that can't be installed is only a warning; the server still starts.
    if (!LogFile::install(settings->logFile, LogFile::kDefaultCap, &logError))
        qCWarning(lcCompiler).noquote() << logError;
    // What every log file begins with, after a rotation too.
    const QMessageLogContext head(__FILE__, __LINE__, Q_FUNC_INFO, lcCompiler().categoryName());
    LogFile::head(
            QtInfoMsg,
            head,
            QStringLiteral("compile-server %1 starting").arg(QLatin1String(BOARDLINK_VERSION)));
    const QStringList changed = settings->changedFromDefaults();
    LogFile::head(QtInfoMsg,
                  head,
                  QStringLiteral("settings that differ from the defaults: ")
                          + (changed.isEmpty() ? QStringLiteral("none")
                                               : changed.join(QLatin1String(", "))));

    CompileServer server(*settings);
    // Bound before the warm-up and the waiter exist, so a failure can simply return: no compile
    // has been started and no thread is left to join.
    const int port = server.bind();
    if (port < 0) {
        const QString failure = QStringLiteral("compile-server: cannot listen on %1:%2")
                                        .arg(settings->listenAddress)
                                        .arg(settings->port);
        LogFile::mirror(
                QtCriticalMsg,
                QMessageLogContext(__FILE__, __LINE__, Q_FUNC_INFO, lcCompiler().categoryName()),
                failure);
        std::fprintf(stderr, "%s\n", qPrintable(failure));
        return 1;
    }

    for (const QString &line : settings->boardsSummary().split(QLatin1Char('\n')))
        qCInfo(lcCompiler).noquote() << QStringLiteral("board") + line;
    if (settings->warmUp)
        server.startWarmUp();

    // The waiter holds the server by reference, so it must be joined before main returns and the
    // server is destroyed. A stop signal that arrived during startup is still pending and is taken
    // by sigwait() at once.
    std::thread waiter([&server, stopSet] {
        int signal = 0;
        sigwait(&stopSet, &signal);
        server.stop();
    });
    // An IPv6 address gets brackets to keep its colons apart from the port's: "::1" with port 8888
    // is logged as "[::1]:8888". The port shown is the one bind() returned, not the configured
    // one.
    const QString host = settings->listenAddress.contains(QLatin1Char(':'))
                                 ? QStringLiteral("[%1]").arg(settings->listenAddress)
                                 : settings->listenAddress;
    qCInfo(lcCompiler).noquote()
            << QStringLiteral("compile-server listening on %1:%2").arg(host).arg(port);
    qCInfo(lcCompiler).noquote() << QStringLiteral("who may compile: ") + settings->accessSummary();
    const bool served = server.listen();
    // listen() may also end without a signal; wake the waiter then. A signal
    // sent to a thread that is already past sigwait stays pending, harmlessly.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // Needed on every path from here, as destroying a std::thread that is still joinable
    // terminates the process. When listen() ended by itself, the waiter wakes from the signal
    // above and calls stop() before it ends.
    waiter.join();
    return served ? 0 : 1;
}
