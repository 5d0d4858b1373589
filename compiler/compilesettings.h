#pragma once

#include "accesspolicy.h"
#include "arduinofolders.h"
#include "boardrecipe.h"
#include "builtinboards.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

class QCommandLineParser;

// The compile server's settings. Defaults, overridden by an INI file (keys
// named as the options, board recipes in [board.NAME] sections), overridden
// by the command line. A recipe command with quotes or commas is written as a
// quoted INI string with its inner quotes escaped: command="sh -c \"...\"".
class CompileSettings
{
public:
    // How sketches are kept from reading the user's files: Landlock confines
    // each compile; Check refuses sketches that include files outside their
    // folder or use assembler includes; Auto is Landlock where the kernel has
    // it, else Check.
    enum class Sandbox { Auto, Landlock, Check };

    QString listenAddress = QStringLiteral("127.0.0.1");
    quint16 port = 8888;
    qint64 maxSketchBytes = 1024 * 1024;
    int compileTimeoutMs = 60000;
    int compileMemoryMiB = 1024; // address space of each compiler process; 0: no bound
    int maxConcurrent = defaultSlots();
    int maxQueue = -1;         // compiles waiting for a slot; -1: four per slot
    int maxPerClient = -1;     // under way from one client; 0: any; -1: see perClientLimit()
    int queueTimeoutMs = 5000; // the longest a compile waits for a slot: within the agent's 6 s
    qint64 maxMessageBytes = 64 * 1024;
    int requestTimeoutMs = 10000; // from a request's first byte to its last
    int maxConnections = 128;     // served at once, each on a thread of its own
    // Open at once from one client; 0: any; -1: see connectionsPerClientLimit().
    int maxConnectionsPerClient = -1;
    Sandbox sandbox = Sandbox::Auto;
    QString buildCacheDir = defaultBuildCacheDir();
    QString tempDir = defaultTempDir(); // per-request folders are made in here
    // Who may use the server beyond this computer (see AccessPolicy).
    QList<QPair<QHostAddress, int>> allowedClients; // empty: any client
    QList<QPair<QHostAddress, int>> trustedProxies; // whose X-Forwarded-For counts
    QByteArray token;                               // empty: none needed
    QStringList serverNames; // Host names besides localhost and its addresses
    // Compile a small sketch for each board at start (see CoreWarmUp).
    bool warmUp = true;
    QString logFile = defaultLogFile(); // empty: standard error only
    QString configFile;                 // the INI file read: --config, else the default one
    // Where board cores and libraries are looked for: --hardware-dir and
    // --libraries-dir, then the user's Arduino folders.
    ArduinoFolders arduino;
    // The built-in boards for `arduino`, then the INI file's.
    QMap<QString, BoardRecipe> boards = BuiltInBoards::recipes(arduino);

    // Sets `arduino` and the built-in boards that use it.
    void useArduinoFolders(const ArduinoFolders &folders);
    // One line per board: what it compiles with, or what it lacks; then the
    // folders searched.
    QString boardsSummary() const;

    // "name value" for each setting that is not its default, named as its
    // option, and the INI file when one was read: for the log. The folders
    // and boards are in boardsSummary().
    QStringList changedFromDefaults() const;

    AccessPolicy::Rules accessRules() const;
    // Who may compile and how many at once, in one line for the log at start.
    QString accessSummary() const;

    int queueLimit() const { return maxQueue >= 0 ? maxQueue : 4 * maxConcurrent; }
    // One computer may hold half the slots once others can reach the server;
    // on loopback alone there is only this computer.
    int perClientLimit() const;
    // Sixteen once others can reach the server (a trusted proxy is not
    // bounded); on loopback alone there is only this computer.
    int connectionsPerClientLimit() const;

    static int defaultSlots();
    static QString defaultBuildCacheDir();
    static QString defaultLogFile();
    static QString defaultTempDir();
    static QString defaultConfigFile();

    // Registers every option on `parser`, with --help and --version.
    static void addOptions(QCommandLineParser &parser);
    // The options' names, which are also their INI keys, in --help's order.
    static QStringList optionNames();
    // nullopt with `error` set on a bad value or an unreadable config file.
    static std::optional<CompileSettings> fromParser(const QCommandLineParser &parser,
                                                     QString *error);
};
