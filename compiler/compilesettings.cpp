/*
 * Builds the compile server's settings from defaults, command line and INI file, and describes
 * them for --help and the log. One table, kOptions, pairs an option's help text with a function
 * that reads it and one that shows it, so parsing, help and the list of changed settings work from
 * the same rows. fromParser() reads the table first, then the Arduino folders with their built-in
 * boards, then the board sections of the INI file, and checks the access rules last. That order
 * matters, as later boards replace earlier ones of the same name. A reader leaves the default
 * alone when its option is absent, and returns false with an error text to end the start.
 */
#include "compilesettings.h"

#include "cpubudget.h"

#include "accesspolicy.h"
#include "logfile.h"
#include "optionsource.h"
#include "optiontable.h"
#include "sandbox.h"
#include "sharedtoken.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>

#include <limits>
#include <memory>

namespace {

// A relative path is resolved against the current directory at the time of reading, so a later
// change of directory does not move it.
void readPath(const OptionSource &source, const QString &name, QString *out)
{
    if (source.has(name))
        *out = QDir(source.value(name)).absolutePath();
}

// A comma-separated list of absolute paths.
bool readPathList(const QSettings &ini,
                  const QString &group,
                  const QString &key,
                  QStringList *out,
                  QString *error)
{
    // QSettings splits an unquoted comma-separated value into a list by itself. A missing key
    // gives an empty list, so the loop does not run and the read succeeds.
    for (const QString &raw : ini.value(group + QLatin1Char('/') + key).toStringList()) {
        const QString path = raw.trimmed();
        if (path.isEmpty())
            continue;
        // Unlike readPaths(), which resolves a relative path against the current directory, a
        // relative path here ends the read with an error.
        if (!QDir::isAbsolutePath(path)) {
            *error = QStringLiteral("[%1] %2: not an absolute path: %3").arg(group, key, path);
            return false;
        }
        // Normalised as text, without looking at the disk: "/opt/a/../b/" becomes "/opt/b".
        out->append(QDir::cleanPath(path));
    }
    return true;
}

// Every value of a repeatable option, as absolute paths.
QStringList readPaths(const OptionSource &source, const QString &name)
{
    QStringList paths;
    // Started in /srv/lab, "../cores" becomes "/srv/cores". The order given is kept, and so are
    // duplicates.
    for (const QString &raw : source.values(name)) {
        const QString path = raw.trimmed();
        // An empty path has to be skipped, because QDir takes it for the current directory, which
        // would then be searched.
        if (!path.isEmpty())
            paths.append(QDir::cleanPath(QDir(path).absolutePath()));
    }
    return paths;
}

// The return value tells whether reading went well, not what was read: an absent option returns
// true and leaves `out` as it was.
bool readYesNo(const OptionSource &source, const QString &name, bool *out, QString *error)
{
    if (!source.has(name))
        return true;
    // Spaces around the word and its case do not matter, so " Yes" is accepted; "1" or an empty
    // value is an error.
    const QString value = source.value(name).trimmed().toLower();
    if (value == QLatin1String("yes") || value == QLatin1String("true")) {
        *out = true;
    } else if (value == QLatin1String("no") || value == QLatin1String("false")) {
        *out = false;
    } else {
        *error = QStringLiteral("invalid value for --%1: %2 (yes or no)").arg(name, value);
        return false;
    }
    return true;
}

// The words are matched with their case, unlike those of readYesNo(): "Auto" is an error.
bool readSandbox(const OptionSource &source, CompileSettings::Sandbox *out, QString *error)
{
    const QString name = QStringLiteral("sandbox");
    if (!source.has(name))
        return true;
    const QString value = source.value(name).trimmed();
    if (value == QLatin1String("auto")) {
        *out = CompileSettings::Sandbox::Auto;
    } else if (value == QLatin1String("check")) {
        *out = CompileSettings::Sandbox::Check;
    } else if (value == QLatin1String("landlock")) {
        // Someone who asks for landlock by name gets an error at start when the kernel lacks it,
        // instead of a server that runs without it. "auto" is accepted here without asking the
        // kernel.
        if (Sandbox::abiVersion() < 1) {
            *error = QStringLiteral("--sandbox landlock: this kernel has no Landlock");
            return false;
        }
        *out = CompileSettings::Sandbox::Landlock;
    } else {
        *error = QStringLiteral("invalid value for --sandbox: %1 (auto, landlock or check)")
                         .arg(value);
        return false;
    }
    return true;
}

// Turns each [board.NAME] section into a recipe. The first bad section ends the read; sections
// before it are already in the map by then, which does no harm because fromParser() drops the
// whole settings object on failure.
bool readBoards(const QSettings &ini, QMap<QString, BoardRecipe> *boards, QString *error)
{
    const QString prefix = QStringLiteral("board.");
    for (const QString &group : ini.childGroups()) {
        if (!group.startsWith(prefix))
            continue;
        // "board.uno" gives "uno". A section named just "board." gives an empty name, which is
        // left to the check below.
        const QString name = group.mid(prefix.size());
        if (!BoardRecipe::isValidBoardName(name)) {
            *error = QStringLiteral("invalid board name in [%1]").arg(group);
            return false;
        }
        BoardRecipe recipe{OptionSource::iniString(ini, group + QStringLiteral("/command")),
                           OptionSource::iniString(ini, group + QStringLiteral("/output"))};
        // The first list that fails skips the second, and its message is already in `error`.
        if (!readPathList(ini, group, QStringLiteral("sandbox-read"), &recipe.readable, error)
            || !readPathList(ini, group, QStringLiteral("sandbox-write"), &recipe.writable, error))
            return false;
        // An empty text means the recipe is usable; otherwise it is the reason, and the message
        // adds the board's name.
        const QString problem = recipe.problem();
        if (!problem.isEmpty()) {
            *error = QStringLiteral("board %1: %2").arg(name, problem);
            return false;
        }
        // insert() replaces, so a section [board.arduinouno] takes the place of the built-in
        // recipe of that name.
        boards->insert(name, recipe);
    }
    return true;
}

// Replaces the whole list, and only once every value has parsed: on an error `out` keeps what it
// had.
bool readNetworks(const OptionSource &source,
                  const QString &name,
                  QList<QPair<QHostAddress, int>> *out,
                  QString *error)
{
    if (!source.has(name))
        return true;
    QString problem;
    const auto networks = AccessPolicy::parseNetworks(source.values(name), &problem);
    if (!networks) {
        *error = QStringLiteral("invalid value for --%1: %2").arg(name, problem);
        return false;
    }
    *out = *networks;
    return true;
}

} // namespace

// Filled by position. allowedClients and trustedProxies have the same type, so swapping them would
// still compile and would turn clients into trusted proxies; keep the order in step with
// AccessPolicy::Rules.
AccessPolicy::Rules CompileSettings::accessRules() const
{
    return {listenAddress, allowedClients, trustedProxies, token, serverNames};
}

// Shows the limits in force, not the raw options: the calls fill in what the operator left open,
// and a per-client limit of 0 is written as "any".
QString CompileSettings::accessSummary() const
{
    return AccessPolicy::describe(accessRules())
           + QStringLiteral("; %1 compile slots, %2 may wait up to %3 ms, %4 per client")
                     .arg(maxConcurrent)
                     .arg(queueLimit())
                     .arg(queueTimeoutMs)
                     .arg(perClientLimit() > 0 ? QString::number(perClientLimit())
                                               : QStringLiteral("any"));
}

int CompileSettings::defaultSlots()
{
    return CpuBudget::usableCpus();
}

// A negative maxPerClient means the option was not given; 0 and above is the operator's choice and
// is returned as it is. The derived value for 8 slots on a public address is 4, on loopback
// without proxies 0, which stands for no limit.
int CompileSettings::perClientLimit() const
{
    if (maxPerClient >= 0)
        return maxPerClient;
    // A trusted proxy counts as well, since it can bring clients from other computers to a server
    // that listens on loopback only.
    const bool othersReach = !QHostAddress(listenAddress).isLoopback() || !trustedProxies.isEmpty();
    // With one slot, 1 / 2 is 0, which would mean no limit at all; qMax() makes it 1.
    return othersReach ? qMax(1, maxConcurrent / 2) : 0;
}

// The same rule as perClientLimit(), for open connections: a negative value means not given, and
// the derived bound is a fixed 16 that does not depend on the number of slots.
int CompileSettings::connectionsPerClientLimit() const
{
    if (maxConnectionsPerClient >= 0)
        return maxConnectionsPerClient;
    const bool othersReach = !QHostAddress(listenAddress).isLoopback() || !trustedProxies.isEmpty();
    return othersReach ? 16 : 0;
}

// The generic cache location does not contain the application's name, so the folder stays the same
// whatever name the program sets. On Linux it is usually under ~/.cache.
QString CompileSettings::defaultBuildCacheDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
           + QStringLiteral("/boardlink/compile-server/build-cache");
}

QString CompileSettings::defaultTempDir()
{
    return QDir::tempPath();
}

QString CompileSettings::defaultConfigFile()
{
    return OptionSource::configPath(QStringLiteral("compile-server.ini"));
}

// Adds the built-in boards found in these folders, replacing recipes of the same name. It must
// therefore run before readBoards(), or the built-in recipes would overwrite the operator's.
void CompileSettings::useArduinoFolders(const ArduinoFolders &folders)
{
    arduino = folders;
    const QMap<QString, BoardRecipe> builtIn = BuiltInBoards::recipes(folders);
    for (auto it = builtIn.cbegin(); it != builtIn.cend(); ++it)
        boards.insert(it.key(), it.value());
}

// One line for each board, sorted by name as QMap keeps them, then the folders searched. It is
// used in the --help text as well, so it has to work on settings that no option has touched.
QString CompileSettings::boardsSummary() const
{
    QStringList lines;
    for (auto it = boards.cbegin(); it != boards.cend(); ++it) {
        const BoardRecipe &recipe = it.value();
        // The reason a board is unavailable goes before its description. A recipe with neither is
        // taken to come from the config file, since sections read there set no description.
        lines.append(QStringLiteral("  %1: %2")
                             .arg(it.key(),
                                  !recipe.unavailable.isEmpty()
                                          ? QStringLiteral("unavailable: ") + recipe.unavailable
                                  : !recipe.description.isEmpty()
                                          ? recipe.description
                                          : QStringLiteral("recipe from the config file")));
    }
    // Names the core folders searched, whether or not they exist, so that a missing core can be
    // traced to where it was expected.
    lines.append(QStringLiteral("  cores looked for in: ")
                 + arduino.hardware.join(QStringLiteral(", ")));
    // Names only library folders that exist; when there are none, it falls back to the ones that
    // were tried.
    lines.append(QStringLiteral("  libraries from: ")
                 + (arduino.existingLibraries().isEmpty()
                            ? QStringLiteral("(none found in %1)")
                                      .arg(arduino.libraries.join(QStringLiteral(", ")))
                            : arduino.existingLibraries().join(QStringLiteral(", "))));
    return lines.join(QLatin1Char('\n'));
}

namespace {

using S = CompileSettings;
using Option = OptionRow<CompileSettings>;
using OptionTable::readNumber;
using OptionTable::showNumber;
using OptionTable::showText;
// 2147483647: as a bound in milliseconds this is nearly 25 days, as a bound in bytes just under 2
// GiB.
constexpr qint64 kIntMax = std::numeric_limits<int>::max();

bool readListen(const OptionSource &source, const QString &name, S *s, QString *error)
{
    if (!source.has(name))
        return true;
    // Stored before it is checked. That is fine because a failed read makes fromParser() return no
    // settings at all.
    s->listenAddress = source.value(name).trimmed();
    if (QHostAddress(s->listenAddress).isNull()) {
        *error = QStringLiteral("invalid address for --listen: %1").arg(s->listenAddress);
        return false;
    }
    return true;
}

// The member is a template argument, so each use is a plain function of the type a table row
// holds, without a captured value. The two network options share it.
template<QList<QPair<QHostAddress, int>> S::*Member>
bool readNetworkList(const OptionSource &source, const QString &name, S *s, QString *error)
{
    return readNetworks(source, name, &(s->*Member), error);
}

template<QList<QPair<QHostAddress, int>> S::*Member>
QString showNetworks(const S &s)
{
    QStringList texts;
    for (const QPair<QHostAddress, int> &network : s.*Member)
        texts.append(network.first.toString() + QLatin1Char('/') + QString::number(network.second));
    return texts.join(QLatin1Char(','));
}

bool readToken(const OptionSource &source, const QString &name, S *s, QString *error)
{
    // The help names three places for the token: a file, the INI key and the environment variable
    // passed here.
    const std::optional<QByteArray> token = SharedToken::read(
            source, name, QStringLiteral("token"), "BOARDLINK_COMPILE_TOKEN", error);
    // No value means that reading failed, and ends the start. An empty token is a value, which
    // showToken() shows as none set.
    if (token)
        s->token = *token;
    return token.has_value();
}

// Whether there is one; a secret stays out of the log.
QString showToken(const S &s)
{
    return s.token.isEmpty() ? QString() : QStringLiteral("(set)");
}

// Takes both a repeated option and a comma-separated one: "a, b" followed by "c" gives three
// names. Empty pieces are skipped, and nothing here can fail, hence the unnamed error parameter.
bool readServerNames(const OptionSource &source, const QString &name, S *s, QString *)
{
    for (const QString &entry : source.values(name)) {
        for (const QString &serverName : entry.split(QLatin1Char(','))) {
            if (!serverName.trimmed().isEmpty())
                s->serverNames.append(serverName.trimmed());
        }
    }
    return true;
}

QString showServerNames(const S &s)
{
    return s.serverNames.join(QLatin1Char(','));
}

// Adapts readSandbox() to the signature of a table row; the option's name is left unused because
// readSandbox() has it built in.
bool readSandboxRow(const OptionSource &source, const QString &, S *s, QString *error)
{
    return readSandbox(source, &s->sandbox, error);
}

QString showSandbox(const S &s)
{
    // Indexed by the enumerator's number, so the words must stand in the order of the enum. A mode
    // added there needs a word here, or the index runs past the end of the array.
    const char *const sandboxes[] = {"auto", "landlock", "check"};
    return QLatin1String(sandboxes[int(s.sandbox)]);
}

// Reports success even when the option is absent, as readPath() has no failure to pass on: whether
// the folder exists is not looked at here.
template<QString S::*Member>
bool readPathRow(const OptionSource &source, const QString &name, S *s, QString *)
{
    readPath(source, name, &(s->*Member));
    return true;
}

bool readWarmUp(const OptionSource &source, const QString &name, S *s, QString *error)
{
    return readYesNo(source, name, &s->warmUp, error);
}

QString showWarmUp(const S &s)
{
    return s.warmUp ? QStringLiteral("yes") : QStringLiteral("no");
}

// Kept as written and not passed through readPath(), which would turn an empty value, meaning no
// log file, into the current directory.
bool readLogFile(const OptionSource &source, const QString &name, S *s, QString *)
{
    if (source.has(name))
        s->logFile = source.value(name);
    return true;
}

// Every option of the compile server, in the order of --help and of the
// settings line.
const Option kOptions[] = {
        // Read by OptionSource::open before anything else; the line names the file.
        {"config", "file", "Read settings and board recipes from this INI file.", nullptr, nullptr},
        {"listen",
         "address",
         "Listen on this address (default 127.0.0.1).",
         readListen,
         [](const S &s) { return s.listenAddress; }},
        {"port",
         "port",
         "Listen on this port (default 8888).",
         readNumber<S, quint16, &S::port, 0, 65535>,
         showNumber<S, quint16, &S::port>},
        {"max-sketch-bytes",
         "bytes",
         "Largest sketch accepted (default 1 MiB).",
         readNumber<S, qint64, &S::maxSketchBytes, 1, qint64(256) * 1024 * 1024>,
         showNumber<S, qint64, &S::maxSketchBytes>},
        {"compile-timeout-ms",
         "ms",
         "Kill a compile that runs longer (default 60000).",
         readNumber<S, int, &S::compileTimeoutMs, 1, kIntMax>,
         showNumber<S, int, &S::compileTimeoutMs>},
        {"compile-memory-mib",
         "MiB",
         "Memory each process of a compile may map; a compile that needs more"
         " fails with \"the compile used more than N MiB\"; 0 for no bound"
         " (default 1024).",
         readNumber<S, int, &S::compileMemoryMiB, 0, 1024 * 1024>,
         showNumber<S, int, &S::compileMemoryMiB>},
        {"max-concurrent",
         "count",
         "Compiles run at once; the rest wait their turn (default: one per"
         " processor core).",
         readNumber<S, int, &S::maxConcurrent, 1, 1024>,
         showNumber<S, int, &S::maxConcurrent>},
        {"max-queue",
         "count",
         "Compiles that may wait for a slot; more are answered 503 with"
         " Retry-After (default: four per slot).",
         readNumber<S, int, &S::maxQueue, 0, 100000>,
         showNumber<S, int, &S::maxQueue>},
        {"queue-timeout-ms",
         "ms",
         "The longest a compile waits for a slot before it is answered 503"
         " (default 5000, within the agent's wait for its compile).",
         readNumber<S, int, &S::queueTimeoutMs, 1, kIntMax>,
         showNumber<S, int, &S::queueTimeoutMs>},
        {"max-per-client",
         "count",
         "Compiles one client may have under way; 0 for any (default: half the"
         " slots once other computers can reach the server, else any).",
         readNumber<S, int, &S::maxPerClient, 0, 1024>,
         showNumber<S, int, &S::maxPerClient>},
        {"allow-clients",
         "networks",
         "Serve only clients in these networks, e.g. 10.0.0.0/8,192.168.1.0/24.",
         readNetworkList<&S::allowedClients>,
         showNetworks<&S::allowedClients>},
        {"token-file",
         "file",
         "Serve only requests that carry the token in this file's first line"
         " (X-Boardlink-Token); also token= in the INI file or"
         " BOARDLINK_COMPILE_TOKEN. Health and metrics need none.",
         readToken,
         showToken,
         "token"},
        {"server-names",
         "names",
         "Host names clients reach the server by, besides localhost and its"
         " addresses.",
         readServerNames,
         showServerNames},
        {"trusted-proxies",
         "networks",
         "Proxies whose X-Forwarded-For names the client.",
         readNetworkList<&S::trustedProxies>,
         showNetworks<&S::trustedProxies>},
        {"max-message-bytes",
         "bytes",
         "Compiler messages sent back at most (default 64 KiB).",
         readNumber<S, qint64, &S::maxMessageBytes, 1, kIntMax>,
         showNumber<S, qint64, &S::maxMessageBytes>},
        {"request-timeout-ms",
         "ms",
         "A request must arrive whole within this time of its first byte"
         " (default 10000).",
         readNumber<S, int, &S::requestTimeoutMs, 1, kIntMax>,
         showNumber<S, int, &S::requestTimeoutMs>},
        {"max-connections",
         "count",
         "Connections served at once; more wait for one to end (default 128).",
         readNumber<S, int, &S::maxConnections, 1, 4096>,
         showNumber<S, int, &S::maxConnections>},
        {"max-connections-per-client",
         "count",
         "Connections one client may hold open; more are answered 503 at once; 0"
         " for any (default: 16 once other computers can reach the server, else"
         " any; trusted proxies are not bounded).",
         readNumber<S, int, &S::maxConnectionsPerClient, 0, 4096>,
         showNumber<S, int, &S::maxConnectionsPerClient>},
        {"sandbox",
         "mode",
         "auto (default), landlock or check: how sketches are kept from reading"
         " files outside their folder, the cores and the libraries.",
         readSandboxRow,
         showSandbox},
        {"build-cache",
         "dir",
         "Folder that keeps built cores between compiles.",
         readPathRow<&S::buildCacheDir>,
         showText<S, &S::buildCacheDir>},
        {"temp-dir",
         "dir",
         "Folder each request compiles in a subfolder of (default: system temp).",
         readPathRow<&S::tempDir>,
         showText<S, &S::tempDir>},
        // Read after the table, with the user's own folders behind them; the
        // log's board lines name what was found.
        {"hardware-dir",
         "dir",
         "Also look for board cores in this folder (a sketchbook's hardware folder"
         " or a Boards Manager packages folder); may be repeated.",
         nullptr,
         nullptr},
        {"libraries-dir",
         "dir",
         "Also compile with the libraries in this folder; may be repeated.",
         nullptr,
         nullptr},
        {"warm-up",
         "yes|no",
         "Compile once for each board at start, so that the first sketch compiles"
         " warm; /healthz is ready after (default yes).",
         readWarmUp,
         showWarmUp},
        {"log-file",
         "file",
         "Also log to this file, kept under 5 MiB with one older file beside it;"
         " empty for none (default: boardlink/compile-server.log in the user's"
         " state folder).",
         readLogFile,
         showText<S, &S::logFile>},
};

} // namespace

// Compares the shown texts of these settings with those of a default-constructed object, so --port
// 9000 is listed and --port 8888 is not. Since texts are compared, a token can only appear as
// "(set)".
QStringList CompileSettings::changedFromDefaults() const
{
    return OptionSource::changes(OptionTable::described(kOptions, *this),
                                 OptionTable::described(kOptions, CompileSettings()),
                                 configFile);
}

QString CompileSettings::defaultLogFile()
{
    return LogFile::defaultPath(QStringLiteral("compile-server.log"));
}

// Registers the options of the table, with a description that ends in the boards found on this
// machine.
void CompileSettings::addOptions(QCommandLineParser &parser)
{
    QString description = QStringLiteral(
            "Compiles sketches posted by the agent and returns their images.\n\n"
            "Boards: arduinouno (Debian's arduino-core-avr), microbit and microbit-v2 (the"
            " Arduino nRF5 boards core, sandeepmistry:nRF5, with Debian's gcc-arm-none-eabi)."
            " Cores are looked for in --hardware-dir, ~/.arduino15/packages and"
            " ~/Arduino/hardware; libraries in --libraries-dir and ~/Arduino/libraries.");
    // What this user's folders hold, before any setting is read: --help
    // exits while the options are parsed. Left out of the manual page, which
    // is made from --help on the machine that builds the package.
    if (qEnvironmentVariableIsEmpty("BOARDLINK_MANUAL_PAGE")) {
        // A throwaway object, so that looking around for the help text leaves no trace in the
        // settings the server runs with. Folders given by option are not in it, as nothing is
        // parsed yet.
        CompileSettings found;
        found.useArduinoFolders(ArduinoFolders::forThisUser());
        QString summary = found.boardsSummary();
        // The slash is part of the match, so for the home folder /home/lab a path under /home/lab2
        // stays as it is.
        summary.replace(QDir::homePath() + QLatin1Char('/'), QStringLiteral("~/"));
        description += QStringLiteral("\n\nFound for this user:\n") + summary;
    }
    OptionSource::addProgramOptions(parser, description);
    OptionTable::addOptions(parser, kOptions);
}

// Taken from the table itself, so a new row appears here without a second list to keep up.
QStringList CompileSettings::optionNames()
{
    return OptionTable::names(kOptions);
}

// Returns complete settings or nothing, with the reason in `error`; a caller never sees half-read
// ones.
std::optional<CompileSettings> CompileSettings::fromParser(const QCommandLineParser &parser,
                                                           QString *error)
{
    // Comes first because it also settles which INI file is used, and the table's readers get
    // their values through this source.
    const std::optional<OptionSource> found
            = OptionSource::open(parser, defaultConfigFile(), error);
    if (!found)
        return std::nullopt;
    const OptionSource &source = *found;
    CompileSettings s;
    // Fills `s`, which starts out with the defaults. The rows without a reader (config,
    // hardware-dir and libraries-dir) are dealt with outside the table.
    if (!OptionTable::read(source, kOptions, &s, error))
        return std::nullopt;
    ArduinoFolders given;
    given.hardware = readPaths(source, QStringLiteral("hardware-dir"));
    given.libraries = readPaths(source, QStringLiteral("libraries-dir"));
    // The folders given as options are put before the user's own, and the built-in boards are then
    // made from the joined list.
    s.useArduinoFolders(given.followedBy(ArduinoFolders::forThisUser()));
    // Kept so that changedFromDefaults() can name the file.
    s.configFile = source.fileName();
    // There may be no INI file, in which case ini() is null and the built-in boards stand alone.
    // Running after useArduinoFolders() lets a section replace a built-in board.
    if (source.ini() && !readBoards(*source.ini(), &s.boards, error))
        return std::nullopt;
    // The lab's settings hold together only as a whole.
    const QString problem = AccessPolicy::startProblem(s.accessRules());
    // The check needs the address, networks, token and names together, so it cannot be made by the
    // reader of a single option. An empty text means there is no objection to starting.
    if (!problem.isEmpty()) {
        *error = problem;
        return std::nullopt;
    }
    return s;
}
