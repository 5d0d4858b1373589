/*
 * Looks up option values in a parsed command line first and in an INI file second, and lists the
 * settings that differ from their defaults. open picks the INI file and builds the object; has,
 * value and values then ask the parser and turn to the file only for an option not set there. The
 * object keeps a pointer to the parser, which must outlive it and must have parsed its arguments
 * before open is called.
 */
#include "optionsource.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QStandardPaths>

void OptionSource::addProgramOptions(QCommandLineParser &parser, const QString &description)
{
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    parser.addVersionOption();
}

void OptionSource::addValueOptions(QCommandLineParser &parser, std::initializer_list<Spec> specs)
{
    for (const Spec &spec : specs) {
        // The value name is what makes QCommandLineParser expect a value after the option; without
        // one it would be a flag.
        parser.addOption({QString::fromLatin1(spec.name),
                          QString::fromLatin1(spec.description),
                          QString::fromLatin1(spec.valueName)});
    }
}

QString OptionSource::configPath(const QString &fileName)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/boardlink/") + fileName;
}

std::optional<OptionSource> OptionSource::open(const QCommandLineParser &parser,
                                               const QString &defaultConfigFile,
                                               QString *error)
{
    const bool explicitConfig = parser.isSet(QStringLiteral("config"));
    const QString configFile
            = explicitConfig ? parser.value(QStringLiteral("config")) : defaultConfigFile;
    std::shared_ptr<QSettings> ini;
    if (QFileInfo::exists(configFile)) {
        ini = std::make_shared<QSettings>(configFile, QSettings::IniFormat);
        if (ini->status() != QSettings::NoError) {
            *error = QStringLiteral("cannot read config file %1").arg(configFile);
            return std::nullopt;
        }
    } else if (explicitConfig) {
        *error = QStringLiteral("config file %1 does not exist").arg(configFile);
        return std::nullopt;
    }
    // A default file that does not exist is no error: ini is null here and lookups rest on the
    // command line alone.
    return OptionSource(parser, std::move(ini), configFile);
}

OptionSource::OptionSource(const QCommandLineParser &parser,
                           std::shared_ptr<QSettings> ini,
                           const QString &fileName)
    : m_parser(&parser)
    , m_ini(std::move(ini))
    , m_fileName(fileName)
{}

bool OptionSource::has(const QString &name) const
{
    return m_parser->isSet(name) || (m_ini && m_ini->contains(name));
}

QString OptionSource::value(const QString &name) const
{
    if (m_parser->isSet(name)) {
        const QStringList given = m_parser->values(name);
        return given.isEmpty() ? QString() : given.constLast(); // empty for a flag
    }
    return m_ini ? iniString(*m_ini, name) : QString();
}

QStringList OptionSource::values(const QString &name) const
{
    // Values from the command line replace the file's list; the two are not merged.
    if (m_parser->isSet(name))
        return m_parser->values(name);
    return m_ini ? iniValues(*m_ini, name) : QStringList();
}

QStringList OptionSource::iniValues(const QSettings &ini, const QString &key)
{
    // Without this test an unset key would give a list holding one empty string instead of an
    // empty list.
    if (!ini.contains(key))
        return {};
    const QVariant value = ini.value(key);
    // An unquoted a,b arrives from QSettings as a list of two; a quoted "a,b" stays one string and
    // gives a list of one.
    return value.userType() == QMetaType::QStringList ? value.toStringList()
                                                      : QStringList{value.toString()};
}

QString OptionSource::iniString(const QSettings &ini, const QString &key)
{
    const QVariant value = ini.value(key);
    return value.userType() == QMetaType::QStringList
                   ? value.toStringList().join(QLatin1String(", "))
                   : value.toString();
}

QStringList OptionSource::changes(const Described &settings,
                                  const Described &defaults,
                                  const QString &configFile)
{
    QStringList changed;
    if (!configFile.isEmpty() && QFileInfo(configFile).isFile())
        changed.append(QStringLiteral("config ") + configFile);
    // Paired by position, names not compared: port 9000 against a default of port 8000 adds "port
    // 9000", and equal values add nothing.
    for (int i = 0; i < settings.size() && i < defaults.size(); ++i) {
        if (settings.at(i).second != defaults.at(i).second)
            changed.append(settings.at(i).first + QLatin1Char(' ') + settings.at(i).second);
    }
    return changed;
}

QString OptionSource::shown(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("\"\"") : text;
}
