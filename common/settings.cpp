/*
 * Turns the command line and the INI file into one Settings value through a single table,
 * kOptions, and reports which values differ from the defaults. A row of the table pairs an
 * option's name and help with a function that reads it into a Settings and one that shows it as
 * text; the usual ones come from OptionTable's templates, and the helpers before the table serve
 * the rows that need their own. addOptions() has to run before the parser parses, and fromParser()
 * after it. A bad value ends the reading with an error text and no Settings.
 */
#include "settings.h"

#include "logfile.h"
#include "optionsource.h"
#include "optiontable.h"
#include "sharedtoken.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <limits>

namespace {

bool readAddresses(const OptionSource &source, const QString &name, Settings *s, QString *error)
{
    // Not given is no error: the member keeps the default it was constructed with, and the table
    // goes on to its next row.
    if (!source.has(name))
        return true;
    s->listenAddresses.clear();
    for (const QString &text : source.values(name)) {
        QHostAddress address;
        if (!address.setAddress(text.trimmed())) {
            *error = QStringLiteral("invalid address for --listen: %1").arg(text);
            // The list may be half filled by now; that does no harm because fromParser() drops the
            // whole Settings when a row fails.
            return false;
        }
        s->listenAddresses.append(address);
    }
    return true;
}

QString showAddresses(const Settings &s)
{
    QStringList addresses;
    for (const QHostAddress &address : s.listenAddresses)
        addresses.append(address.toString());
    return addresses.join(QLatin1Char(','));
}

bool readOrigins(const OptionSource &source, const QString &name, Settings *s, QString *)
{
    // The texts are kept as given and none is refused here. OriginPolicy trims such entries, skips
    // blank ones and takes * as any origin.
    if (source.has(name))
        s->allowedOrigins = source.values(name);
    return true;
}

QString showOrigins(const Settings &s)
{
    return s.allowedOrigins.join(QLatin1Char(','));
}

bool readToken(const OptionSource &source, const QString &name, Settings *s, QString *error)
{
    // The row's name is the option that names a file; the INI key and the environment variable
    // hold the token itself, so they go by names of their own.
    const std::optional<QByteArray> token = SharedToken::read(
            source, name, QStringLiteral("compile-token"), "BOARDLINK_COMPILE_TOKEN", error);
    // Three outcomes: no value is a failure with the error already set, an empty token means none
    // is configured, and anything else has passed SharedToken::problem().
    if (token)
        s->compileToken = *token;
    return token.has_value();
}

// Whether there is one; a secret stays out of the log.
QString showToken(const Settings &s)
{
    // The defaults hold no token and show as an empty text, so (set) differs from them and tells
    // that there is a token without giving its value.
    return s.compileToken.isEmpty() ? QString() : QStringLiteral("(set)");
}

// The upper bound for options with no limit but their type's. The readNumber template takes its
// bounds as qint64 and casts them to the member's type.
constexpr qint64 kSizeMax = std::numeric_limits<qint64>::max();
// Bounds an int member: the cast from qint64 to int must not change the value, so kSizeMax would
// not do there.
constexpr qint64 kIntMax = std::numeric_limits<int>::max();

using Option = OptionRow<Settings>;
using OptionTable::readFlag;
using OptionTable::readNumber;
using OptionTable::readText;
using OptionTable::showFlag;
using OptionTable::showNumber;
using OptionTable::showText;

// Every option of the agent, in the order of --help and of the settings line.
const Option kOptions[] = {
        {"headless",
         nullptr,
         "No window; start the port scanner at once.",
         readFlag<Settings, &Settings::headless>,
         showFlag<Settings, &Settings::headless>},
        {"tray",
         nullptr,
         "Start in the desktop's tray: the port scanner starts at once, the window opens from "
         "the tray icon and closing it hides it; Quit in the tray menu ends the agent.",
         readFlag<Settings, &Settings::tray>,
         showFlag<Settings, &Settings::tray>},
        // Read by OptionSource::open before anything else; the line names the file.
        {"config", "file", "Read settings from this INI file.", nullptr, nullptr},
        {"listen",
         "address",
         "Listen on this address (repeatable; default 127.0.0.1 and ::1).",
         readAddresses,
         showAddresses},
        {"event-port",
         "port",
         "Port of the event channel (default 1235).",
         readNumber<Settings, quint16, &Settings::eventPort, 0, 65535>,
         showNumber<Settings, quint16, &Settings::eventPort>},
        {"passth-port",
         "port",
         "Port of the serial passthrough channel (default 1234).",
         readNumber<Settings, quint16, &Settings::passthPort, 0, 65535>,
         showNumber<Settings, quint16, &Settings::passthPort>},
        {"page-port",
         "port",
         "Port of the check page on 127.0.0.1 (default 1236; 0 for none).",
         readNumber<Settings, quint16, &Settings::pagePort, 0, 65535>,
         showNumber<Settings, quint16, &Settings::pagePort>},
        {"allow-origin",
         "origin",
         "Also accept pages from this origin, scheme://host[:port], or * for any (repeatable).",
         readOrigins,
         showOrigins},
        {"max-message-size",
         "bytes",
         "Largest incoming WebSocket message (default 16 MiB).",
         readNumber<Settings, qint64, &Settings::maxMessageSize, 1, kSizeMax>,
         showNumber<Settings, qint64, &Settings::maxMessageSize>},
        {"compile-host",
         "host",
         "Host of the compile server (default 127.0.0.1).",
         readText<Settings, &Settings::compileHost>,
         showText<Settings, &Settings::compileHost>},
        {"compile-port",
         "port",
         "Port of the compile server (default 8888).",
         readNumber<Settings, quint16, &Settings::compilePort, 0, 65535>,
         showNumber<Settings, quint16, &Settings::compilePort>},
        {"compile-wait",
         "ms",
         "How long an upload waits for the compile server's answer (default 6000).",
         readNumber<Settings, int, &Settings::compileWaitMs, 1, kIntMax>,
         showNumber<Settings, int, &Settings::compileWaitMs>},
        {"compile-token-file",
         "file",
         "Send the token in this file's first line to a lab's compile server; also "
         "compile-token= in the INI file or BOARDLINK_COMPILE_TOKEN.",
         readToken,
         showToken,
         "compile-token"},
        {"arduino-path",
         "dir",
         "Root of the Arduino installation that provides avrdude.",
         readText<Settings, &Settings::arduinoPath>,
         showText<Settings, &Settings::arduinoPath>},
        {"build-dir",
         "dir",
         "Folder for compiled images (default: the working directory).",
         readText<Settings, &Settings::buildDir>,
         showText<Settings, &Settings::buildDir>},
        {"max-queued-bytes",
         "bytes",
         "Serial data one passthrough connection lets wait either way before that side is held "
         "back (default 4 MiB).",
         readNumber<Settings, qint64, &Settings::maxQueuedBytes, 1, kSizeMax>,
         showNumber<Settings, qint64, &Settings::maxQueuedBytes>},
        {"stalled-page-timeout",
         "seconds",
         "Close a passthrough connection whose page takes none of the data waiting for it for "
         "this long; 0 for never (default 120).",
         readNumber<Settings, int, &Settings::stalledPageSeconds, 0, 24 * 3600>,
         showNumber<Settings, int, &Settings::stalledPageSeconds>},
        {"log-file",
         "file",
         "Also log to this file, kept under 5 MiB with one older file beside it; empty for none "
         "(default: boardlink/agent.log in the user's state folder).",
         readText<Settings, &Settings::logFile>,
         showText<Settings, &Settings::logFile>},
};

} // namespace

QStringList Settings::changedFromDefaults() const
{
    // Both sides are described through the same table, so their entries match row for row; with
    // eventPort at 1300, the event-port row gives 1300 against 1235. The config row shows nothing,
    // which is why the file's name is passed separately.
    return OptionSource::changes(OptionTable::described(kOptions, *this),
                                 OptionTable::described(kOptions, Settings()),
                                 configFile);
}

QString Settings::defaultArduinoPath()
{
#ifdef BOARDLINK_PACKAGED_ARDUINO_ROOT
    // The macro has to expand to a string literal, as QStringLiteral accepts nothing else.
    return defaultArduinoPath(QStringLiteral(BOARDLINK_PACKAGED_ARDUINO_ROOT));
#else
    // An empty root skips the folder test in the other overload and leads straight to the
    // platform's fallback.
    return defaultArduinoPath(QString());
#endif
}

// The packaged root is used only if it is a folder at the time of the call, so a build that names
// one still falls back where the package's folder is absent. The fallback paths are returned
// without a look at whether they exist.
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
    // On a Linux desktop this is usually ~/.local/share/boardlink/arduino.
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
    // The result is absolute either way. A relative buildDir is resolved against the working
    // directory at the time of the call: out becomes /home/lab/out when the process runs in
    // /home/lab. The folder is not created here.
    return buildDir.isEmpty() ? QDir::currentPath() : QDir(buildDir).absolutePath();
}

QString Settings::defaultConfigFile()
{
    // fromParser() hands this path to OptionSource::open as the file to fall back on when --config
    // names none.
    return OptionSource::configPath(QStringLiteral("agent.ini"));
}

void Settings::addOptions(QCommandLineParser &parser)
{
    // The parser knows only what is registered before it parses, so both calls here belong ahead
    // of that; the second adds the table's rows in their order.
    OptionSource::addProgramOptions(
            parser, QStringLiteral("Links a web programming page to the boards on this computer."));
    OptionTable::addOptions(parser, kOptions);
}

QStringList Settings::optionNames()
{
    // Includes config, although that row has no reader: the names come from the whole table,
    // whatever its function pointers hold.
    return OptionTable::names(kOptions);
}

// The parser must have parsed already, with the options of addOptions() registered. The source is
// opened first because the INI file's values are needed by the time the rows are read.
std::optional<Settings> Settings::fromParser(const QCommandLineParser &parser, QString *error)
{
    const std::optional<OptionSource> source
            = OptionSource::open(parser, defaultConfigFile(), error);
    if (!source)
        return std::nullopt;

    // Starts from the defaults, and the rows overwrite just what was given. It is returned only
    // when they have all succeeded, so a caller never gets a partly read Settings.
    Settings s;
    if (!OptionTable::read(*source, kOptions, &s, error))
        return std::nullopt;
    // The INI file's list is the user's own; the command line's lasts this run.
    s.configFile = source->fileName();
    // Asked of the parser and not of the source, which also knows the INI file: this list stays
    // empty when only the file names origins, while allowedOrigins then holds the file's.
    s.commandLineOrigins = parser.values(QStringLiteral("allow-origin"));
    return s;
}
