#include "boardrecipe.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

QStringList BoardRecipe::arguments(const QMap<QString, QString> &placeholders) const
{
    QStringList args = QProcess::splitCommand(command);
    for (QString &arg : args) {
        for (auto it = placeholders.cbegin(); it != placeholders.cend(); ++it)
            arg.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), it.value());
    }
    return args;
}

QString BoardRecipe::attachmentName() const
{
    const QString suffix = QFileInfo(output).suffix();
    return suffix.isEmpty() ? QStringLiteral("sketch.ino") : QStringLiteral("sketch.ino.") + suffix;
}

QString BoardRecipe::problem() const
{
    if (QProcess::splitCommand(command).isEmpty())
        return QStringLiteral("no command");
    // A plain file name: the image is read from the output folder only, and its
    // extension ends up in a response header.
    static const QRegularExpression plainName(QRegularExpression::anchoredPattern(
            QStringLiteral("[A-Za-z0-9_][A-Za-z0-9._-]{0,127}")));
    if (!plainName.match(output).hasMatch())
        return QStringLiteral("output must be a plain file name, got \"%1\"").arg(output);
    return {};
}

bool BoardRecipe::isValidBoardName(const QString &name)
{
    // Anchored on the whole text: "$" alone would let a final newline through.
    static const QRegularExpression pattern(
            QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,64}")));
    return pattern.match(name).hasMatch();
}

BoardRecipe BoardRecipe::arduinoUno()
{
    // gcc-avr 5.4 defines DECIMAL_DIG for C only; the core's C++ needs it too.
    // -build-cache keeps the core archive between requests (about 1.7 s cold,
    // 0.6 s warm).
    return {QStringLiteral("arduino-builder -compile"
                           " -hardware /usr/share/arduino/hardware"
                           " -hardware /usr/share/arduino-builder"
                           " -tools /usr/bin"
                           " -core-api-version 10807"
                           " -fqbn arduino:avr:uno"
                           " -prefs compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__"
                           " -build-cache {build_cache}"
                           " -build-path {output_dir}"
                           " {sketch_file}"),
            QStringLiteral("sketch.ino.hex")};
}
