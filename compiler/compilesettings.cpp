#include "compilesettings.h"

#include "cpubudget.h"

#include "accesspolicy.h"
#include "logfile.h"
#include "optionsource.h"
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
    for (const QString &raw : ini.value(group + QLatin1Char('/') + key).toStringList()) {
        const QString path = raw.trimmed();
        if (path.isEmpty())
            continue;
        if (!QDir::isAbsolutePath(path)) {
            *error = QStringLiteral("[%1] %2: not an absolute path: %3").arg(group, key, path);
            return false;
        }
        out->append(QDir::cleanPath(path));
    }
    return true;
}

// Every value of a repeatable option, as absolute paths.
QStringList readPaths(const OptionSource &source, const QString &name)
{
    QStringList paths;
    for (const QString &raw : source.values(name)) {
        const QString path = raw.trimmed();
        if (!path.isEmpty())
            paths.append(QDir::cleanPath(QDir(path).absolutePath()));
    }
    return paths;
}

bool readYesNo(const OptionSource &source, const QString &name, bool *out, QString *error)
{
    if (!source.has(name))
        return true;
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

bool readBoards(const QSettings &ini, QMap<QString, BoardRecipe> *boards, QString *error)
{
    const QString prefix = QStringLiteral("board.");
    for (const QString &group : ini.childGroups()) {
        if (!group.startsWith(prefix))
            continue;
        const QString name = group.mid(prefix.size());
        if (!BoardRecipe::isValidBoardName(name)) {
            *error = QStringLiteral("invalid board name in [%1]").arg(group);
            return false;
        }
        BoardRecipe recipe{OptionSource::iniString(ini, group + QStringLiteral("/command")),
                           OptionSource::iniString(ini, group + QStringLiteral("/output"))};
        if (!readPathList(ini, group, QStringLiteral("sandbox-read"), &recipe.readable, error)
            || !readPathList(ini, group, QStringLiteral("sandbox-write"), &recipe.writable, error))
            return false;
        const QString problem = recipe.problem();
        if (!problem.isEmpty()) {
            *error = QStringLiteral("board %1: %2").arg(name, problem);
            return false;
        }
        boards->insert(name, recipe);
    }
    return true;
}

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

bool readLab(const OptionSource &source, CompileSettings *s, QString *error)
{
    if (!readNetworks(source, QStringLiteral("allow-clients"), &s->allowedClients, error)
        || !readNetworks(source, QStringLiteral("trusted-proxies"), &s->trustedProxies, error))
        return false;
    if (source.has(QStringLiteral("server-names"))) {
        for (const QString &entry : source.values(QStringLiteral("server-names"))) {
            for (const QString &name : entry.split(QLatin1Char(','))) {
                if (!name.trimmed().isEmpty())
                    s->serverNames.append(name.trimmed());
            }
        }
    }
    const std::optional<QByteArray> token = SharedToken::read(source,
                                                              QStringLiteral("token-file"),
                                                              QStringLiteral("token"),
                                                              "BOARDLINK_COMPILE_TOKEN",
                                                              error);
    if (!token)
        return false;
    s->token = *token;
    const QString problem = AccessPolicy::startProblem(s->accessRules());
    if (!problem.isEmpty()) {
        *error = problem;
        return false;
    }
    return true;
}

} // namespace

AccessPolicy::Rules CompileSettings::accessRules() const
{
    return {listenAddress, allowedClients, trustedProxies, token, serverNames};
}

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

int CompileSettings::perClientLimit() const
{
    if (maxPerClient >= 0)
        return maxPerClient;
    const bool othersReach = !QHostAddress(listenAddress).isLoopback() || !trustedProxies.isEmpty();
    return othersReach ? qMax(1, maxConcurrent / 2) : 0;
}

int CompileSettings::connectionsPerClientLimit() const
{
    if (maxConnectionsPerClient >= 0)
        return maxConnectionsPerClient;
    const bool othersReach = !QHostAddress(listenAddress).isLoopback() || !trustedProxies.isEmpty();
    return othersReach ? 16 : 0;
}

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

void CompileSettings::useArduinoFolders(const ArduinoFolders &folders)
{
    arduino = folders;
    const QMap<QString, BoardRecipe> builtIn = BuiltInBoards::recipes(folders);
    for (auto it = builtIn.cbegin(); it != builtIn.cend(); ++it)
        boards.insert(it.key(), it.value());
}

QString CompileSettings::boardsSummary() const
{
    QStringList lines;
    for (auto it = boards.cbegin(); it != boards.cend(); ++it) {
        const BoardRecipe &recipe = it.value();
        lines.append(QStringLiteral("  %1: %2")
                             .arg(it.key(),
                                  !recipe.unavailable.isEmpty()
                                          ? QStringLiteral("unavailable: ") + recipe.unavailable
                                  : !recipe.description.isEmpty()
                                          ? recipe.description
                                          : QStringLiteral("recipe from the config file")));
    }
    lines.append(QStringLiteral("  cores looked for in: ")
                 + arduino.hardware.join(QStringLiteral(", ")));
    lines.append(QStringLiteral("  libraries from: ")
                 + (arduino.existingLibraries().isEmpty()
                            ? QStringLiteral("(none found in %1)")
                                      .arg(arduino.libraries.join(QStringLiteral(", ")))
                            : arduino.existingLibraries().join(QStringLiteral(", "))));
    return lines.join(QLatin1Char('\n'));
}

namespace {

// Each setting as its option names it, with its value as text.
OptionSource::Described described(const CompileSettings &s)
{
    const char *const sandboxes[] = {"auto", "landlock", "check"};
    const auto networks = [](const QList<QPair<QHostAddress, int>> &list) {
        QStringList texts;
        for (const QPair<QHostAddress, int> &network : list)
            texts.append(network.first.toString() + QLatin1Char('/')
                         + QString::number(network.second));
        return texts.join(QLatin1Char(','));
    };
    return {
            {QStringLiteral("listen"), s.listenAddress},
            {QStringLiteral("port"), QString::number(s.port)},
            {QStringLiteral("max-sketch-bytes"), QString::number(s.maxSketchBytes)},
            {QStringLiteral("compile-timeout-ms"), QString::number(s.compileTimeoutMs)},
            {QStringLiteral("compile-memory-mib"), QString::number(s.compileMemoryMiB)},
            {QStringLiteral("max-concurrent"), QString::number(s.maxConcurrent)},
            {QStringLiteral("max-queue"), QString::number(s.maxQueue)},
            {QStringLiteral("queue-timeout-ms"), QString::number(s.queueTimeoutMs)},
            {QStringLiteral("max-per-client"), QString::number(s.maxPerClient)},
            {QStringLiteral("allow-clients"), networks(s.allowedClients)},
            // Whether there is one; a secret stays out of the log.
            {QStringLiteral("token"), s.token.isEmpty() ? QString() : QStringLiteral("(set)")},
            {QStringLiteral("server-names"), s.serverNames.join(QLatin1Char(','))},
            {QStringLiteral("trusted-proxies"), networks(s.trustedProxies)},
            {QStringLiteral("max-message-bytes"), QString::number(s.maxMessageBytes)},
            {QStringLiteral("request-timeout-ms"), QString::number(s.requestTimeoutMs)},
            {QStringLiteral("max-connections"), QString::number(s.maxConnections)},
            {QStringLiteral("max-connections-per-client"),
             QString::number(s.maxConnectionsPerClient)},
            {QStringLiteral("sandbox"), QLatin1String(sandboxes[int(s.sandbox)])},
            {QStringLiteral("build-cache"), OptionSource::shown(s.buildCacheDir)},
            {QStringLiteral("temp-dir"), OptionSource::shown(s.tempDir)},
            {QStringLiteral("warm-up"), s.warmUp ? QStringLiteral("yes") : QStringLiteral("no")},
            {QStringLiteral("log-file"), OptionSource::shown(s.logFile)},
    };
}

} // namespace

QStringList CompileSettings::changedFromDefaults() const
{
    return OptionSource::changes(described(*this), described(CompileSettings()), configFile);
}

QString CompileSettings::defaultLogFile()
{
    return LogFile::defaultPath(QStringLiteral("compile-server.log"));
}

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
        CompileSettings found;
        found.useArduinoFolders(ArduinoFolders::forThisUser());
        QString summary = found.boardsSummary();
        summary.replace(QDir::homePath() + QLatin1Char('/'), QStringLiteral("~/"));
        description += QStringLiteral("\n\nFound for this user:\n") + summary;
    }
    OptionSource::addProgramOptions(parser, description);
    OptionSource::addValueOptions(
            parser,
            {
                    {"config", "file", "Read settings and board recipes from this INI file."},
                    {"listen", "address", "Listen on this address (default 127.0.0.1)."},
                    {"port", "port", "Listen on this port (default 8888)."},
                    {"max-sketch-bytes", "bytes", "Largest sketch accepted (default 1 MiB)."},
                    {"compile-timeout-ms",
                     "ms",
                     "Kill a compile that runs longer (default 60000)."},
                    {"compile-memory-mib",
                     "MiB",
                     "Memory each process of a compile may map; a compile that needs more"
                     " fails with \"the compile used more than N MiB\"; 0 for no bound"
                     " (default 1024)."},
                    {"max-concurrent",
                     "count",
                     "Compiles run at once; the rest wait their turn (default: one per"
                     " processor core)."},
                    {"max-queue",
                     "count",
                     "Compiles that may wait for a slot; more are answered 503 with"
                     " Retry-After (default: four per slot)."},
                    {"queue-timeout-ms",
                     "ms",
                     "The longest a compile waits for a slot before it is answered 503"
                     " (default 5000, within the agent's wait for its compile)."},
                    {"max-per-client",
                     "count",
                     "Compiles one client may have under way; 0 for any (default: half the"
                     " slots once other computers can reach the server, else any)."},
                    {"allow-clients",
                     "networks",
                     "Serve only clients in these networks, e.g. 10.0.0.0/8,192.168.1.0/24."},
                    {"token-file",
                     "file",
                     "Serve only requests that carry the token in this file's first line"
                     " (X-Boardlink-Token); also token= in the INI file or"
                     " BOARDLINK_COMPILE_TOKEN. Health and metrics need none."},
                    {"server-names",
                     "names",
                     "Host names clients reach the server by, besides localhost and its"
                     " addresses."},
                    {"trusted-proxies",
                     "networks",
                     "Proxies whose X-Forwarded-For names the client."},
                    {"max-message-bytes",
                     "bytes",
                     "Compiler messages sent back at most (default 64 KiB)."},
                    {"request-timeout-ms",
                     "ms",
                     "A request must arrive whole within this time of its first byte"
                     " (default 10000)."},
                    {"max-connections",
                     "count",
                     "Connections served at once; more wait for one to end (default 128)."},
                    {"max-connections-per-client",
                     "count",
                     "Connections one client may hold open; more are answered 503 at once; 0"
                     " for any (default: 16 once other computers can reach the server, else"
                     " any; trusted proxies are not bounded)."},
                    {"sandbox",
                     "mode",
                     "auto (default), landlock or check: how sketches are kept from reading"
                     " files outside their folder, the cores and the libraries."},
                    {"build-cache", "dir", "Folder that keeps built cores between compiles."},
                    {"temp-dir",
                     "dir",
                     "Folder each request compiles in a subfolder of (default: system temp)."},
                    {"hardware-dir",
                     "dir",
                     "Also look for board cores in this folder (a sketchbook's hardware folder"
                     " or a Boards Manager packages folder); may be repeated."},
                    {"libraries-dir",
                     "dir",
                     "Also compile with the libraries in this folder; may be repeated."},
                    {"warm-up",
                     "yes|no",
                     "Compile once for each board at start, so that the first sketch compiles"
                     " warm; /healthz is ready after (default yes)."},
                    {"log-file",
                     "file",
                     "Also log to this file, kept under 5 MiB with one older file beside it;"
                     " empty for none (default: boardlink/compile-server.log in the user's"
                     " state folder)."},
            });
}

std::optional<CompileSettings> CompileSettings::fromParser(const QCommandLineParser &parser,
                                                           QString *error)
{
    const std::optional<OptionSource> found
            = OptionSource::open(parser, defaultConfigFile(), error);
    if (!found)
        return std::nullopt;
    const OptionSource &source = *found;
    CompileSettings s;
    constexpr int intMax = std::numeric_limits<int>::max();
    if (source.has(QStringLiteral("listen"))) {
        s.listenAddress = source.value(QStringLiteral("listen")).trimmed();
        if (QHostAddress(s.listenAddress).isNull()) {
            *error = QStringLiteral("invalid address for --listen: %1").arg(s.listenAddress);
            return std::nullopt;
        }
    }
    if (!source.readNumber<quint16>(QStringLiteral("port"), 0, 65535, &s.port, error)
        || !source.readNumber<qint64>(QStringLiteral("max-sketch-bytes"),
                                      1,
                                      qint64(256) * 1024 * 1024,
                                      &s.maxSketchBytes,
                                      error)
        || !source.readNumber<int>(
                QStringLiteral("compile-timeout-ms"), 1, intMax, &s.compileTimeoutMs, error)
        || !source.readNumber<int>(
                QStringLiteral("compile-memory-mib"), 0, 1024 * 1024, &s.compileMemoryMiB, error)
        || !source.readNumber<int>(
                QStringLiteral("max-concurrent"), 1, 1024, &s.maxConcurrent, error)
        || !source.readNumber<qint64>(
                QStringLiteral("max-message-bytes"), 1, qint64(intMax), &s.maxMessageBytes, error)
        || !source.readNumber<int>(
                QStringLiteral("request-timeout-ms"), 1, intMax, &s.requestTimeoutMs, error)
        || !source.readNumber<int>(
                QStringLiteral("max-connections"), 1, 4096, &s.maxConnections, error)
        || !source.readNumber<int>(QStringLiteral("max-connections-per-client"),
                                   0,
                                   4096,
                                   &s.maxConnectionsPerClient,
                                   error))
        return std::nullopt;
    if (!readSandbox(source, &s.sandbox, error)
        || !readYesNo(source, QStringLiteral("warm-up"), &s.warmUp, error))
        return std::nullopt;
    ArduinoFolders given;
    given.hardware = readPaths(source, QStringLiteral("hardware-dir"));
    given.libraries = readPaths(source, QStringLiteral("libraries-dir"));
    s.useArduinoFolders(given.followedBy(ArduinoFolders::forThisUser()));
    readPath(source, QStringLiteral("build-cache"), &s.buildCacheDir);
    readPath(source, QStringLiteral("temp-dir"), &s.tempDir);
    if (source.has(QStringLiteral("log-file")))
        s.logFile = source.value(QStringLiteral("log-file"));
    s.configFile = source.fileName();
    if (!source.readNumber<int>(QStringLiteral("max-queue"), 0, 100000, &s.maxQueue, error)
        || !source.readNumber<int>(
                QStringLiteral("queue-timeout-ms"), 1, intMax, &s.queueTimeoutMs, error)
        || !source.readNumber<int>(
                QStringLiteral("max-per-client"), 0, 1024, &s.maxPerClient, error))
        return std::nullopt;
    if (source.ini() && !readBoards(*source.ini(), &s.boards, error))
        return std::nullopt;
    if (!readLab(source, &s, error))
        return std::nullopt;
    return s;
}
