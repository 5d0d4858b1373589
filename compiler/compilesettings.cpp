#include "compilesettings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>
#include <QStandardPaths>

#include <limits>
#include <memory>

namespace {

struct OptionSpec
{
    const char *name;
    const char *valueName;
    const char *description;
};

const OptionSpec kValueOptions[] = {
        {"config", "file", "Read settings and board recipes from this INI file."},
        {"listen", "address", "Listen on this address (default 127.0.0.1)."},
        {"port", "port", "Listen on this port (default 8888)."},
        {"max-sketch-bytes", "bytes", "Largest sketch accepted (default 1 MiB)."},
        {"compile-timeout-ms", "ms", "Kill a compile that runs longer (default 60000)."},
        {"max-concurrent", "count", "Compiles run at once; the rest wait their turn (default 2)."},
        {"max-message-bytes", "bytes", "Compiler messages sent back at most (default 64 KiB)."},
        {"build-cache", "dir", "Folder that keeps built cores between compiles."},
        {"temp-dir",
         "dir",
         "Folder each request compiles in a subfolder of (default: system temp)."},
};

// Command line first, INI second.
class Source
{
public:
    Source(const QCommandLineParser &parser, const QSettings *ini)
        : m_parser(parser)
        , m_ini(ini)
    {}

    bool has(const QString &name) const
    {
        return m_parser.isSet(name) || (m_ini && m_ini->contains(name));
    }

    QString value(const QString &name) const
    {
        if (m_parser.isSet(name))
            return m_parser.value(name);
        return m_ini ? iniString(*m_ini, name) : QString();
    }

    // QSettings reads an unquoted value with commas as a list; put it back.
    static QString iniString(const QSettings &ini, const QString &key)
    {
        const QVariant value = ini.value(key);
        return value.type() == QVariant::StringList ? value.toStringList().join(QLatin1String(", "))
                                                    : value.toString();
    }

private:
    const QCommandLineParser &m_parser;
    const QSettings *m_ini;
};

template<typename T>
bool readNumber(const Source &source, const QString &name, T min, T max, T *out, QString *error)
{
    if (!source.has(name))
        return true;
    bool ok = false;
    const qlonglong value = source.value(name).toLongLong(&ok);
    if (!ok || value < qlonglong(min) || value > qlonglong(max)) {
        *error = QStringLiteral("invalid value for --%1: %2").arg(name, source.value(name));
        return false;
    }
    *out = T(value);
    return true;
}

void readPath(const Source &source, const QString &name, QString *out)
{
    if (source.has(name))
        *out = QDir(source.value(name)).absolutePath();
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
        const BoardRecipe recipe{Source::iniString(ini, group + QStringLiteral("/command")),
                                 Source::iniString(ini, group + QStringLiteral("/output"))};
        const QString problem = recipe.problem();
        if (!problem.isEmpty()) {
            *error = QStringLiteral("board %1: %2").arg(name, problem);
            return false;
        }
        boards->insert(name, recipe);
    }
    return true;
}

} // namespace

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
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/boardlink/compile-server.ini");
}

void CompileSettings::addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
            QStringLiteral("Compiles sketches posted by the agent and returns their images."));
    parser.addHelpOption();
    parser.addVersionOption();
    for (const OptionSpec &spec : kValueOptions) {
        parser.addOption({QString::fromLatin1(spec.name),
                          QString::fromLatin1(spec.description),
                          QString::fromLatin1(spec.valueName)});
    }
}

std::optional<CompileSettings> CompileSettings::fromParser(const QCommandLineParser &parser,
                                                           QString *error)
{
    const bool explicitConfig = parser.isSet(QStringLiteral("config"));
    const QString configFile
            = explicitConfig ? parser.value(QStringLiteral("config")) : defaultConfigFile();
    std::unique_ptr<QSettings> ini;
    if (QFileInfo::exists(configFile)) {
        ini = std::make_unique<QSettings>(configFile, QSettings::IniFormat);
        if (ini->status() != QSettings::NoError) {
            *error = QStringLiteral("cannot read config file %1").arg(configFile);
            return std::nullopt;
        }
    } else if (explicitConfig) {
        *error = QStringLiteral("config file %1 does not exist").arg(configFile);
        return std::nullopt;
    }

    const Source source(parser, ini.get());
    CompileSettings s;
    constexpr int intMax = std::numeric_limits<int>::max();
    if (source.has(QStringLiteral("listen"))) {
        s.listenAddress = source.value(QStringLiteral("listen")).trimmed();
        if (QHostAddress(s.listenAddress).isNull()) {
            *error = QStringLiteral("invalid address for --listen: %1").arg(s.listenAddress);
            return std::nullopt;
        }
    }
    if (!readNumber<quint16>(source, QStringLiteral("port"), 0, 65535, &s.port, error)
        || !readNumber<qint64>(source,
                               QStringLiteral("max-sketch-bytes"),
                               1,
                               qint64(256) * 1024 * 1024,
                               &s.maxSketchBytes,
                               error)
        || !readNumber<int>(
                source, QStringLiteral("compile-timeout-ms"), 1, intMax, &s.compileTimeoutMs, error)
        || !readNumber<int>(
                source, QStringLiteral("max-concurrent"), 1, 1024, &s.maxConcurrent, error)
        || !readNumber<qint64>(source,
                               QStringLiteral("max-message-bytes"),
                               1,
                               qint64(intMax),
                               &s.maxMessageBytes,
                               error))
        return std::nullopt;
    readPath(source, QStringLiteral("build-cache"), &s.buildCacheDir);
    readPath(source, QStringLiteral("temp-dir"), &s.tempDir);
    if (ini && !readBoards(*ini, &s.boards, error))
        return std::nullopt;
    return s;
}
