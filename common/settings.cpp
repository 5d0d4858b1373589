#include "settings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <memory>

namespace {

Settings &currentSettings()
{
    static Settings settings;
    return settings;
}

struct OptionSpec
{
    const char *name;
    const char *valueName;
    const char *description;
};

const OptionSpec kValueOptions[] = {
        {"config", "file", "Read settings from this INI file."},
        {"listen", "address", "Listen on this address (repeatable; default 127.0.0.1 and ::1)."},
        {"event-port", "port", "Port of the event channel (default 1235)."},
        {"passth-port", "port", "Port of the serial passthrough channel (default 1234)."},
        {"allow-origin",
         "origin",
         "Also accept pages from this origin, scheme://host[:port], or * for any (repeatable)."},
        {"max-message-size", "bytes", "Largest incoming WebSocket message (default 16 MiB)."},
        {"compile-host", "host", "Host of the compile server (default 127.0.0.1)."},
        {"compile-port", "port", "Port of the compile server (default 8888)."},
        {"arduino-path", "dir", "Root of the Arduino installation that provides avrdude."},
        {"build-dir", "dir", "Folder for compiled images (default: the working directory)."},
        {"max-queued-bytes",
         "bytes",
         "Unsent serial data one passthrough connection may queue (default 64 MiB)."},
};

// One place that knows how a value is looked up: command line first, INI second.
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

    QStringList values(const QString &name) const
    {
        if (m_parser.isSet(name))
            return m_parser.values(name);
        if (!m_ini)
            return {};
        const QVariant value = m_ini->value(name);
        return value.type() == QVariant::StringList ? value.toStringList()
                                                    : QStringList{value.toString()};
    }

    QString value(const QString &name) const
    {
        const QStringList all = values(name);
        return all.isEmpty() ? QString() : all.last();
    }

private:
    const QCommandLineParser &m_parser;
    const QSettings *m_ini;
};

bool readPort(const Source &source, const QString &name, quint16 *port, QString *error)
{
    if (!source.has(name))
        return true;
    bool ok = false;
    const uint value = source.value(name).toUInt(&ok);
    if (!ok || value > 65535) {
        *error = QStringLiteral("invalid value for --%1: %2").arg(name, source.value(name));
        return false;
    }
    *port = quint16(value);
    return true;
}

bool readSize(const Source &source, const QString &name, qint64 *size, QString *error)
{
    if (!source.has(name))
        return true;
    bool ok = false;
    const qint64 value = source.value(name).toLongLong(&ok);
    if (!ok || value <= 0) {
        *error = QStringLiteral("invalid value for --%1: %2").arg(name, source.value(name));
        return false;
    }
    *size = value;
    return true;
}

bool readBool(const Source &source, const QString &name, bool *flag)
{
    if (source.has(name)) {
        const QString text = source.value(name).toLower();
        *flag = text.isEmpty() || text == QLatin1String("true") || text == QLatin1String("1");
    }
    return true;
}

} // namespace

QString Settings::defaultArduinoPath()
{
#ifdef Q_OS_WIN
    return QStringLiteral("F:/Arduino/Arduino");
#else
    // A root whose hardware/tools/avr/{bin/avrdude,etc/avrdude.conf} lead to
    // the system's avrdude; scripts/run creates it.
    return QDir::homePath() + QStringLiteral("/.local/share/boardlink/arduino");
#endif
}

QString Settings::buildFolder() const
{
    return buildDir.isEmpty() ? QDir::currentPath() : QDir(buildDir).absolutePath();
}

QString Settings::defaultConfigFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/boardlink/agent.ini");
}

void Settings::addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
            QStringLiteral("Links a web programming page to the boards on this computer."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("headless"),
                      QStringLiteral("No window; start the port scanner at once.")});
    for (const OptionSpec &spec : kValueOptions) {
        parser.addOption({QString::fromLatin1(spec.name),
                          QString::fromLatin1(spec.description),
                          QString::fromLatin1(spec.valueName)});
    }
}

std::optional<Settings> Settings::fromParser(const QCommandLineParser &parser, QString *error)
{
    const QString configFile = parser.isSet(QStringLiteral("config"))
                                       ? parser.value(QStringLiteral("config"))
                                       : defaultConfigFile();
    std::unique_ptr<QSettings> ini;
    if (QFileInfo::exists(configFile)) {
        ini = std::make_unique<QSettings>(configFile, QSettings::IniFormat);
        if (ini->status() != QSettings::NoError) {
            *error = QStringLiteral("cannot read config file %1").arg(configFile);
            return std::nullopt;
        }
    } else if (parser.isSet(QStringLiteral("config"))) {
        *error = QStringLiteral("config file %1 does not exist").arg(configFile);
        return std::nullopt;
    }

    const Source source(parser, ini.get());
    Settings s;
    readBool(source, QStringLiteral("headless"), &s.headless);
    if (source.has(QStringLiteral("listen"))) {
        s.listenAddresses.clear();
        for (const QString &text : source.values(QStringLiteral("listen"))) {
            QHostAddress address;
            if (!address.setAddress(text.trimmed())) {
                *error = QStringLiteral("invalid address for --listen: %1").arg(text);
                return std::nullopt;
            }
            s.listenAddresses.append(address);
        }
    }
    if (!readPort(source, QStringLiteral("event-port"), &s.eventPort, error)
        || !readPort(source, QStringLiteral("passth-port"), &s.passthPort, error)
        || !readPort(source, QStringLiteral("compile-port"), &s.compilePort, error)
        || !readSize(source, QStringLiteral("max-message-size"), &s.maxMessageSize, error)
        || !readSize(source, QStringLiteral("max-queued-bytes"), &s.maxQueuedBytes, error))
        return std::nullopt;
    if (source.has(QStringLiteral("allow-origin")))
        s.allowedOrigins = source.values(QStringLiteral("allow-origin"));
    if (source.has(QStringLiteral("compile-host")))
        s.compileHost = source.value(QStringLiteral("compile-host"));
    if (source.has(QStringLiteral("arduino-path")))
        s.arduinoPath = source.value(QStringLiteral("arduino-path"));
    if (source.has(QStringLiteral("build-dir")))
        s.buildDir = source.value(QStringLiteral("build-dir"));
    return s;
}

const Settings &Settings::current()
{
    return currentSettings();
}

void Settings::setCurrent(const Settings &settings)
{
    currentSettings() = settings;
}
