#pragma once

#include <QPair>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <memory>
#include <optional>

class QCommandLineParser;

// Where a program's settings are looked up: the command line first, then an
// INI file (the one --config names, or a default one when it exists). Keys
// in the INI file are the option names.
class OptionSource
{
public:
    struct Spec
    {
        const char *name;
        const char *valueName;
        const char *description;
    };

    // The start of every program's command line: what the program does,
    // --help and --version.
    static void addProgramOptions(QCommandLineParser &parser, const QString &description);
    // Registers options that take a value.
    static void addValueOptions(QCommandLineParser &parser, std::initializer_list<Spec> specs);

    // `fileName` in the user's configuration folder for this project.
    static QString configPath(const QString &fileName);

    // Opens the INI file; nullopt with `error` set when --config names a file
    // that does not exist or cannot be read.
    static std::optional<OptionSource>
    open(const QCommandLineParser &parser, const QString &defaultConfigFile, QString *error);

    bool has(const QString &name) const;
    // The last value given on the command line, or the INI value as written.
    QString value(const QString &name) const;
    // Every value of a repeatable option, or the INI value as a list.
    QStringList values(const QString &name) const;
    const QSettings *ini() const { return m_ini.get(); }
    // The INI file in use, or the default one that does not exist yet.
    QString fileName() const { return m_fileName; }

    // Leaves `out` alone when the option is not set; false with `error` set
    // when its value is not a whole number in [min, max].
    template<typename T>
    bool readNumber(const QString &name, T min, T max, T *out, QString *error) const
    {
        if (!has(name))
            return true;
        bool ok = false;
        const qlonglong number = value(name).toLongLong(&ok);
        if (!ok || number < qlonglong(min) || number > qlonglong(max)) {
            *error = QStringLiteral("invalid value for --%1: %2").arg(name, value(name));
            return false;
        }
        *out = T(number);
        return true;
    }

    // Settings as their options name them, each with its value as text.
    using Described = QList<QPair<QString, QString>>;
    // "name value" for each of `settings` that differs from `defaults` (the
    // same names in the same order), after the INI file `configFile` when it
    // exists: what a log says of a program's settings.
    static QStringList
    changes(const Described &settings, const Described &defaults, const QString &configFile);
    // A text value as a log shows it: "" when empty.
    static QString shown(const QString &text);

    // QSettings reads an unquoted INI value with commas as a list; this puts
    // it back together.
    static QString iniString(const QSettings &ini, const QString &key);
    // The same for a repeatable option: the value as a list; empty when unset.
    static QStringList iniValues(const QSettings &ini, const QString &key);

private:
    OptionSource(const QCommandLineParser &parser,
                 std::shared_ptr<QSettings> ini,
                 const QString &fileName);

    const QCommandLineParser *m_parser;
    std::shared_ptr<QSettings> m_ini;
    QString m_fileName;
};
