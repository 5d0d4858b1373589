#include "settings.h"

#include "logfile.h"
#include "optionsource.h"
#include "sharedtoken.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <limits>

namespace {

bool readFlag(const OptionSource &source, const QString &name)
{
    const QString text = source.value(name).toLower();
    return text.isEmpty() || text == QLatin1String("true") || text == QLatin1String("1");
}

bool readAddresses(const OptionSource &source, QList<QHostAddress> *addresses, QString *error)
{
    if (!source.has(QStringLiteral("listen")))
        return true;
    addresses->clear();
    for (const QString &text : source.values(QStringLiteral("listen"))) {
        QHostAddress address;
        if (!address.setAddress(text.trimmed())) {
            *error = QStringLiteral("invalid address for --listen: %1").arg(text);
            return false;
        }
        addresses->append(address);
    }
    return true;
}

void readText(const OptionSource &source, const QString &name, QString *out)
{
    if (source.has(name))
        *out = source.value(name);
}

QString flag(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

// Each setting as its option names it, with its value as text.
OptionSource::Described described(const Settings &s)
{
    QStringList addresses;
    for (const QHostAddress &address : s.listenAddresses)
        addresses.append(address.toString());
    return {
            {QStringLiteral("headless"), flag(s.headless)},
            {QStringLiteral("tray"), flag(s.tray)},
            {QStringLiteral("listen"), addresses.join(QLatin1Char(','))},
            {QStringLiteral("event-port"), QString::number(s.eventPort)},
            {QStringLiteral("passth-port"), QString::number(s.passthPort)},
            {QStringLiteral("page-port"), QString::number(s.pagePort)},
            {QStringLiteral("allow-origin"), s.allowedOrigins.join(QLatin1Char(','))},
            {QStringLiteral("max-message-size"), QString::number(s.maxMessageSize)},
            {QStringLiteral("compile-host"), OptionSource::shown(s.compileHost)},
            {QStringLiteral("compile-port"), QString::number(s.compilePort)},
            {QStringLiteral("compile-wait"), QString::number(s.compileWaitMs)},
            // Whether there is one; a secret stays out of the log.
            {QStringLiteral("compile-token"),
             s.compileToken.isEmpty() ? QString() : QStringLiteral("(set)")},
            {QStringLiteral("arduino-path"), OptionSource::shown(s.arduinoPath)},
            {QStringLiteral("build-dir"), OptionSource::shown(s.buildDir)},
            {QStringLiteral("max-queued-bytes"), QString::number(s.maxQueuedBytes)},
            {QStringLiteral("stalled-page-timeout"), QString::number(s.stalledPageSeconds)},
            {QStringLiteral("log-file"), OptionSource::shown(s.logFile)},
    };
}

} // namespace

QStringList Settings::changedFromDefaults() const
{
    return OptionSource::changes(described(*this), described(Settings()), configFile);
}

QString Settings::defaultArduinoPath()
{
#ifdef BOARDLINK_PACKAGED_ARDUINO_ROOT
    return defaultArduinoPath(QStringLiteral(BOARDLINK_PACKAGED_ARDUINO_ROOT));
#else
    return defaultArduinoPath(QString());
#endif
}

QString Settings::defaultArduinoPath(const QString &packagedRoot)
{
    // An installed package brings its own root of links to the system's
    // avrdude, so the agent works with no script; a build run from the
    // source tree has none and uses the one scripts/run makes.
    if (!packagedRoot.isEmpty() && QFileInfo(packagedRoot).isDir())
        return packagedRoot;
#ifdef Q_OS_WIN
    return QStringLiteral("F:/Arduino/Arduino");
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/boardlink/arduino");
#endif
}

QString Settings::defaultLogFile()
{
    return LogFile::defaultPath();
}

QString Settings::buildFolder() const
{
    return buildDir.isEmpty() ? QDir::currentPath() : QDir(buildDir).absolutePath();
}

QString Settings::defaultConfigFile()
{
    return OptionSource::configPath(QStringLiteral("agent.ini"));
}

void Settings::addOptions(QCommandLineParser &parser)
{
    OptionSource::addProgramOptions(
            parser, QStringLiteral("Links a web programming page to the boards on this computer."));
    parser.addOption({QStringLiteral("headless"),
                      QStringLiteral("No window; start the port scanner at once.")});
    parser.addOption({QStringLiteral("tray"),
                      QStringLiteral("Start in the desktop's tray: the port scanner starts at once,"
                                     " the window opens from the tray icon and closing it hides"
                                     " it; Quit in the tray menu ends the agent.")});
    OptionSource::addValueOptions(
            parser,
            {
                    {"config", "file", "Read settings from this INI file."},
                    {"listen",
                     "address",
                     "Listen on this address (repeatable; default 127.0.0.1 and ::1)."},
                    {"event-port", "port", "Port of the event channel (default 1235)."},
                    {"passth-port",
                     "port",
                     "Port of the serial passthrough channel (default 1234)."},
                    {"page-port",
                     "port",
                     "Port of the check page on 127.0.0.1 (default 1236; 0 for none)."},
                    {"allow-origin",
                     "origin",
                     "Also accept pages from this origin, scheme://host[:port], or * for any "
                     "(repeatable)."},
                    {"max-message-size",
                     "bytes",
                     "Largest incoming WebSocket message (default 16 MiB)."},
                    {"compile-host", "host", "Host of the compile server (default 127.0.0.1)."},
                    {"compile-port", "port", "Port of the compile server (default 8888)."},
                    {"compile-wait",
                     "ms",
                     "How long an upload waits for the compile server's answer (default 6000)."},
                    {"compile-token-file",
                     "file",
                     "Send the token in this file's first line to a lab's compile server; also "
                     "compile-token= in the INI file or BOARDLINK_COMPILE_TOKEN."},
                    {"arduino-path",
                     "dir",
                     "Root of the Arduino installation that provides avrdude."},
                    {"build-dir",
                     "dir",
                     "Folder for compiled images (default: the working directory)."},
                    {"max-queued-bytes",
                     "bytes",
                     "Serial data one passthrough connection lets wait either way before that "
                     "side is held back (default 4 MiB)."},
                    {"stalled-page-timeout",
                     "seconds",
                     "Close a passthrough connection whose page takes none of the data waiting "
                     "for it for this long; 0 for never (default 120)."},
                    {"log-file",
                     "file",
                     "Also log to this file, kept under 5 MiB with one older file beside it; "
                     "empty for none (default: boardlink/agent.log in the user's state folder)."},
            });
}

std::optional<Settings> Settings::fromParser(const QCommandLineParser &parser, QString *error)
{
    const std::optional<OptionSource> source
            = OptionSource::open(parser, defaultConfigFile(), error);
    if (!source)
        return std::nullopt;

    constexpr qint64 sizeMax = std::numeric_limits<qint64>::max();
    Settings s;
    if (source->has(QStringLiteral("headless")))
        s.headless = readFlag(*source, QStringLiteral("headless"));
    if (source->has(QStringLiteral("tray")))
        s.tray = readFlag(*source, QStringLiteral("tray"));
    if (!readAddresses(*source, &s.listenAddresses, error)
        || !source->readNumber<quint16>(QStringLiteral("event-port"), 0, 65535, &s.eventPort, error)
        || !source->readNumber<quint16>(
                QStringLiteral("passth-port"), 0, 65535, &s.passthPort, error)
        || !source->readNumber<quint16>(QStringLiteral("page-port"), 0, 65535, &s.pagePort, error)
        || !source->readNumber<quint16>(
                QStringLiteral("compile-port"), 0, 65535, &s.compilePort, error)
        || !source->readNumber<int>(QStringLiteral("compile-wait"),
                                    1,
                                    std::numeric_limits<int>::max(),
                                    &s.compileWaitMs,
                                    error)
        || !source->readNumber<qint64>(
                QStringLiteral("max-message-size"), 1, sizeMax, &s.maxMessageSize, error)
        || !source->readNumber<qint64>(
                QStringLiteral("max-queued-bytes"), 1, sizeMax, &s.maxQueuedBytes, error)
        || !source->readNumber<int>(
                QStringLiteral("stalled-page-timeout"), 0, 24 * 3600, &s.stalledPageSeconds, error))
        return std::nullopt;
    if (source->has(QStringLiteral("allow-origin")))
        s.allowedOrigins = source->values(QStringLiteral("allow-origin"));
    // The INI file's list is the user's own; the command line's lasts this run.
    s.configFile = source->fileName();
    s.commandLineOrigins = parser.values(QStringLiteral("allow-origin"));
    readText(*source, QStringLiteral("compile-host"), &s.compileHost);
    const std::optional<QByteArray> token = SharedToken::read(*source,
                                                              QStringLiteral("compile-token-file"),
                                                              QStringLiteral("compile-token"),
                                                              "BOARDLINK_COMPILE_TOKEN",
                                                              error);
    if (!token)
        return std::nullopt;
    s.compileToken = *token;
    readText(*source, QStringLiteral("arduino-path"), &s.arduinoPath);
    readText(*source, QStringLiteral("build-dir"), &s.buildDir);
    readText(*source, QStringLiteral("log-file"), &s.logFile);
    return s;
}
