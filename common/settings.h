#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class AllowedOrigins;
class QCommandLineParser;

// The agent's settings. A default-constructed Settings holds the defaults, the
// fixed values the agent has always used; fromParser() is the one way to read
// the agent's own: the defaults, then the INI file, then the command line.
// Made once at start-up, before any thread starts, and handed by value to
// whoever needs it; there is no process-wide instance.
class Settings
{
public:
    bool headless = false;
    bool tray = false;
    QList<QHostAddress> listenAddresses{QHostAddress(QHostAddress::LocalHost),
                                        QHostAddress(QHostAddress::LocalHostIPv6)};
    quint16 eventPort = 1235;
    quint16 passthPort = 1234;
    quint16 pagePort = 1236;    // the check page; 0: not served
    QStringList allowedOrigins; // as given: the command line's, else the INI file's
    // The live list of the administrator's, the user's and the command
    // line's pages, which the channels consult on every handshake; null for
    // settings made by hand, which allowedOrigins alone then decide. Built
    // from configFile and commandLineOrigins (AllowedOrigins::forSettings).
    std::shared_ptr<AllowedOrigins> allowedList;
    QString configFile;             // the INI file read: --config, else the default one
    QStringList commandLineOrigins; // this run's --allow-origin values
    qint64 maxMessageSize = 16 * 1024 * 1024;

    QString compileHost = QStringLiteral("127.0.0.1");
    quint16 compilePort = 8888;
    // How long an upload waits for the compile server's answer: 300 looks of
    // 20 ms, as the agent has always waited, unless set.
    int compileWaitMs = 6000;
    // Sent to a lab's compile server in X-Boardlink-Token; empty: none.
    QByteArray compileToken;
    QString arduinoPath = defaultArduinoPath();
    QString buildDir; // empty: the process's working directory

    // Serial bytes one passthrough connection lets wait in either direction
    // (read from the port and not yet taken by the page, or sent by the page
    // and not yet taken by the port) before that side is held back; it goes
    // on again under a quarter of it.
    static constexpr qint64 kMaxQueuedBytes = 4 * 1024 * 1024;
    qint64 maxQueuedBytes = kMaxQueuedBytes;
    // How long a page may take nothing of what waits for it before its
    // connection is closed; 0: never.
    static constexpr int kStalledPageSeconds = 120;
    int stalledPageSeconds = kStalledPageSeconds;

    QString logFile = defaultLogFile(); // empty: standard error only

    // The folder images are stored in and shown from.
    QString buildFolder() const;
    // "name value" for each setting that is not its default, named as its
    // option, and the INI file when one was read: for the log.
    QStringList changedFromDefaults() const;

    static QString defaultArduinoPath();
    // `packagedRoot` when that folder exists, else the per-user root.
    static QString defaultArduinoPath(const QString &packagedRoot);
    static QString defaultLogFile();

    // Registers every option on `parser`, with --help and --version.
    static void addOptions(QCommandLineParser &parser);
    // The options' names, which are also their INI keys, in --help's order.
    static QStringList optionNames();
    // Reads the INI file (--config, or the default one when it exists) and
    // then the parsed command line. nullopt with `error` set on a bad value.
    static std::optional<Settings> fromParser(const QCommandLineParser &parser, QString *error);
    static QString defaultConfigFile();
};
