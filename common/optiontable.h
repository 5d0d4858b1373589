#pragma once

#include "optionsource.h"

#include <QCommandLineParser>

#include <cstddef>

// One program's options as one table of rows: each option's name (on the
// command line and as its INI key), its --help line (which the manual page
// is made from), how it is read into the settings `S`, and how the line of
// the settings that differ from the defaults shows it. A program registers,
// reads and describes its options only through its table, so none can be
// left out of one of them.
template<typename S>
struct OptionRow
{
    using Read = bool (*)(const OptionSource &source, const QString &name, S *s, QString *error);
    using Show = QString (*)(const S &s);

    const char *name;
    const char *valueName; // null for a flag
    const char *help;
    Read read;                     // null: read before or after the table, as its comment says
    Show show;                     // null: not in the settings line
    const char *shownAs = nullptr; // the settings line's name, when not `name`
};

namespace OptionTable {

template<typename S, std::size_t N>
void addOptions(QCommandLineParser &parser, const OptionRow<S> (&rows)[N])
{
    for (const OptionRow<S> &row : rows) {
        const QString help = QString::fromLatin1(row.help);
        parser.addOption(row.valueName ? QCommandLineOption(
                                 QLatin1String(row.name), help, QLatin1String(row.valueName))
                                       : QCommandLineOption(QLatin1String(row.name), help));
    }
}

// Reads every row in order; false with `error` set at the first bad value.
template<typename S, std::size_t N>
bool read(const OptionSource &source, const OptionRow<S> (&rows)[N], S *s, QString *error)
{
    for (const OptionRow<S> &row : rows) {
        if (row.read && !row.read(source, QLatin1String(row.name), s, error))
            return false;
    }
    return true;
}

// Each shown setting as the settings line names it, with its value as text.
template<typename S, std::size_t N>
OptionSource::Described described(const OptionRow<S> (&rows)[N], const S &s)
{
    OptionSource::Described shown;
    for (const OptionRow<S> &row : rows) {
        if (row.show)
            shown.append({QLatin1String(row.shownAs ? row.shownAs : row.name), row.show(s)});
    }
    return shown;
}

template<typename S, std::size_t N>
QStringList names(const OptionRow<S> (&rows)[N])
{
    QStringList names;
    for (const OptionRow<S> &row : rows)
        names.append(QLatin1String(row.name));
    return names;
}

// The usual rows' readers and shows, by the member they fill.

// A flag: set alone, or with true or 1.
template<typename S, bool S::*Member>
bool readFlag(const OptionSource &source, const QString &name, S *s, QString *)
{
    if (source.has(name)) {
        const QString text = source.value(name).toLower();
        s->*Member = text.isEmpty() || text == QLatin1String("true") || text == QLatin1String("1");
    }
    return true;
}

template<typename S, bool S::*Member>
QString showFlag(const S &s)
{
    return s.*Member ? QStringLiteral("true") : QStringLiteral("false");
}

template<typename S, typename T, T S::*Member, qint64 Min, qint64 Max>
bool readNumber(const OptionSource &source, const QString &name, S *s, QString *error)
{
    return source.readNumber<T>(name, T(Min), T(Max), &(s->*Member), error);
}

template<typename S, typename T, T S::*Member>
QString showNumber(const S &s)
{
    return QString::number(s.*Member);
}

template<typename S, QString S::*Member>
bool readText(const OptionSource &source, const QString &name, S *s, QString *)
{
    if (source.has(name))
        s->*Member = source.value(name);
    return true;
}

template<typename S, QString S::*Member>
QString showText(const S &s)
{
    return OptionSource::shown(s.*Member);
}

} // namespace OptionTable
