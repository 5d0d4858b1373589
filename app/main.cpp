#include "allowedorigins.h"
#include "applog.h"
#include "eventwebsocketserver.h"
#include "logfile.h"
#include "mainwindow.h"
#include "pagecommand.h"
#include "pagequestions.h"
#include "refusaladvice.h"
#include "retiredjobs.h"
#include "settings.h"
#include "singleinstance.h"
#include "trayicon.h"
#ifdef BOARDLINK_HAVE_SIGNALWATCHER
#include "signalwatcher.h"
#endif
#ifdef BOARDLINK_HAVE_PASSTH
#include "passthwebsocketserver.h"
#endif
#ifdef BOARDLINK_HAVE_PAGE
#include "checkpageserver.h"
#ifdef BOARDLINK_HAVE_DOCTOR
#include "portdoctor.h"
#endif
#include <QJsonDocument>
#include <QJsonObject>
#endif

#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

QStringList argumentList(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// A line for whoever started the agent, on standard output or error, and in
// the log file, which must tell the same story: the file first, so that one
// who saw the line finds it there.
void announce(FILE *stream, QtMsgType type, const QString &line)
{
    const QMessageLogContext context(__FILE__, __LINE__, Q_FUNC_INFO, lcApp().categoryName());
    LogFile::mirror(type, context, line);
    std::fprintf(stream, "%s\n", qPrintable(line));
    std::fflush(stream);
}

// The agent's settings, in their one order (the defaults, then the INI file,
// then the command line), with the live list of the pages they allow.
std::optional<Settings> readSettings(const QCommandLineParser &parser, QString *error)
{
    std::optional<Settings> settings = Settings::fromParser(parser, error);
    if (settings)
        settings->allowedList = AllowedOrigins::forSettings(*settings);
    return settings;
}

// Every line to standard error as always, and to the log file a user can send.
void installLog(const Settings &settings)
{
    if (qEnvironmentVariableIsEmpty("QT_MESSAGE_PATTERN"))
        qSetMessagePattern(
                QStringLiteral("%{time yyyy-MM-dd hh:mm:ss.zzz} %{if-category}%{category} "
                               "%{endif}%{file}:%{line} %{function}: %{message}"));
    QString error;
    if (!LogFile::install(settings.logFile, LogFile::kDefaultCap, &error))
        qCWarning(lcApp).noquote() << error;
    // What every log file begins with, after a rotation too.
    const QMessageLogContext context(__FILE__, __LINE__, Q_FUNC_INFO, lcApp().categoryName());
    LogFile::head(
            QtInfoMsg,
            context,
            QStringLiteral("boardlink-agent %1 starting").arg(QLatin1String(BOARDLINK_VERSION)));
    const QStringList changed = settings.changedFromDefaults();
    LogFile::head(QtInfoMsg,
                  context,
                  QStringLiteral("settings that differ from the defaults: ")
                          + (changed.isEmpty() ? QStringLiteral("none")
                                               : changed.join(QLatin1String(", "))));
}

// One line per channel on standard output once it listens; false, with the
// reason on standard error, when a channel can listen nowhere.
bool reportReadiness(const MainWindow &window, const Settings &settings)
{
    struct Channel
    {
        const char *name;
        const ChannelServer *server;
        quint16 port;
    };
    const Channel channels[] = {
            {"event", window.eventServer(), settings.eventPort},
#ifdef BOARDLINK_HAVE_PASSTH
            {"passthrough", window.passthServer(), settings.passthPort},
#endif
    };
    for (const Channel &channel : channels) {
        if (!channel.server)
            continue;
        if (!channel.server->isListening()) {
            announce(stderr,
                     QtCriticalMsg,
                     QStringLiteral("boardlink: %1 channel %2")
                             .arg(QLatin1String(channel.name),
                                  channel.server->listenFailure(channel.port)));
            return false;
        }
        announce(stdout,
                 QtInfoMsg,
                 QStringLiteral("%1 channel listening on %2")
                         .arg(QLatin1String(channel.name), channel.server->urls()));
    }
    return true;
}

#ifdef BOARDLINK_HAVE_PAGE
// The check page is a help, not a channel: a port that is taken costs a
// warning, never the agent.
std::unique_ptr<CheckPageServer> startCheckPage(const MainWindow &window, const Settings &settings)
{
    if (settings.pagePort == 0)
        return nullptr;
    // The ports the channels really listen on: a setting of 0 picks free ones.
    QJsonObject agent{{QStringLiteral("version"), QStringLiteral(BOARDLINK_VERSION)}};
    if (window.eventServer())
        agent.insert(QStringLiteral("eventPort"), window.eventServer()->serverPort());
#ifdef BOARDLINK_HAVE_PASSTH
    if (window.passthServer())
        agent.insert(QStringLiteral("passthPort"), window.passthServer()->serverPort());
#endif
    auto page = std::make_unique<CheckPageServer>(QJsonDocument(agent).toJson(),
                                                  window.allowedOrigins());
    page->setCompileServer(settings.compileHost, settings.compilePort);
#ifdef BOARDLINK_HAVE_DOCTOR
    // Stateless but for its turn-taking; it outlives every server.
    static const PortDoctor doctor;
    page->setDoctor(&doctor);
#endif
    QString error;
    if (!page->start(settings.pagePort, &error)) {
        qCWarning(lcApp).noquote() << error;
        return nullptr;
    }
    announce(stdout, QtInfoMsg, QStringLiteral("check page at ") + page->url());
    return page;
}
#endif

// Another start of the agent, or a page command beside it, reaches this one
// through the instance lock's socket.
void answerOtherStarts(SingleInstance &instance, MainWindow &window, bool headless)
{
    // Direct: the page command that asked hears back once the list is read.
    QObject::connect(&instance,
                     &SingleInstance::reloadOriginsRequested,
                     window.allowedOrigins(),
                     &AllowedOrigins::reload);
    QObject::connect(&instance, &SingleInstance::showRequested, &window, [&window, headless] {
        if (headless) {
            qCDebug(lcApp, "another start asked for the window; headless, there is none");
            return;
        }
        window.showNormal();
        window.raise();
        window.activateWindow();
    });
}

// Right after the refusal's own line: how to allow the page, or why it is
// not asked about.
void adviseOnRefusals(MainWindow &window, const Settings &settings)
{
    QObject::connect(&window,
                     &MainWindow::originRefused,
                     &window,
                     [&window, &settings](const QString &origin) {
                         RefusalAdvice::report(
                                 origin, settings, *window.allowedOrigins(), !settings.headless);
                     });
}

// Started at login: only the tray icon shows, and the agent lives until
// Quit. A desktop without a tray gets the window, as a plain start does.
std::unique_ptr<TrayIcon> trayFor(MainWindow &window, const Settings &settings)
{
    if (!settings.tray || settings.headless)
        return nullptr;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCInfo(lcApp, "this desktop has no tray; showing the window instead");
        return nullptr;
    }
    auto tray = std::make_unique<TrayIcon>(&window, settings.logFile);
    window.setHideOnClose(true);
    QApplication::setQuitOnLastWindowClosed(false);
    return tray;
}

// --help, --version, or a command line that does not parse: the exit code,
// once answered; nothing when the run goes on.
std::optional<int> answerAtOnce(int argc, char *argv[], QCommandLineParser &parser)
{
    if (!parser.parse(argumentList(argc, argv))) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        // The help text names the program from the application's arguments.
        QCoreApplication app(argc, argv);
        parser.showHelp(0);
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("boardlink-agent %s\n", BOARDLINK_VERSION);
        return 0;
    }
    return std::nullopt;
}

// What the process needs before its application object: the platform, and
// the log with its first lines.
void prepareProcess(const Settings &settings)
{
    // Headless runs the same window object, never shown, on the offscreen
    // platform; its diagnostics go to standard error as always.
    if (settings.headless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    installLog(settings);
}

// Another agent with these settings holds the lock: it is asked to show
// itself, and this start ends.
int leaveItToTheRunningAgent(SingleInstance &instance)
{
    instance.askRunningToShow();
    announce(stdout,
             QtInfoMsg,
             QStringLiteral("boardlink is already running (pid %1)").arg(instance.runningPid()));
    return 0;
}

// The agent itself, once it holds the instance lock: the window with its
// channels, the check page, the wiring between them, then the event loop.
int runAgent(const Settings &settings, SingleInstance &instance)
{
    const bool headless = settings.headless;
    // Headless, nobody could answer; the refusal's log line tells how to
    // allow the page instead. Made before the window, so it outlives it.
    std::unique_ptr<PageQuestions> questions;
    if (!headless)
        questions = std::make_unique<PageQuestions>(settings.allowedList.get(),
                                                    PageQuestions::kDefaultIntervalMs);
    MainWindow window(settings);
    if (!reportReadiness(window, settings))
        return 3;
#ifdef BOARDLINK_HAVE_PAGE
    const std::unique_ptr<CheckPageServer> page = startCheckPage(window, settings);
    if (page)
        window.setCheckPageUrl(QUrl(page->url()));
#endif
    answerOtherStarts(instance, window, headless);
    adviseOnRefusals(window, settings);
    window.askWith(questions.get());
    const std::unique_ptr<TrayIcon> tray = trayFor(window, settings);
    if (headless || settings.tray)
        window.startScanner();
    if (!headless && !tray)
        window.show();
    return QApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("boardlink"));
    QCoreApplication::setApplicationName(QStringLiteral("boardlink-agent"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BOARDLINK_VERSION));

    // The command line decides whether there is a window at all, so it is
    // read before the application object exists.
    QCommandLineParser parser;
    Settings::addOptions(parser);
    PageCommand::addOptions(parser);
    if (const std::optional<int> answered = answerAtOnce(argc, argv, parser))
        return *answered;
    QString error;
    const std::optional<Settings> settings = readSettings(parser, &error);
    if (!settings) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    if (PageCommand::isRequested(parser)) {
        // Beside a running agent, or none: no display, channels or lock.
        QCoreApplication app(argc, argv);
        return PageCommand::run(parser, *settings);
    }

    prepareProcess(*settings);
    QApplication app(argc, argv);
#ifdef BOARDLINK_HAVE_SIGNALWATCHER
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &app, [](int signal) {
        qCDebug(lcApp, "signal %d: quitting", signal);
        QCoreApplication::quit();
    });
#endif
    SingleInstance instance(SingleInstance::keyFor(settings->eventPort, settings->passthPort));
    if (!instance.claim())
        return leaveItToTheRunningAgent(instance);
    const int status = runAgent(*settings, instance);
    // The channels are gone; an upload still in a drive call that does not
    // return must not keep the agent from ending.
    RetiredJobs::settleAtExit(status);
    return status;
}
