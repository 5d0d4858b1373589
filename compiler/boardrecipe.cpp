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

QString BoardRecipe::quoted(const QString &argument)
{
    // Inside double quotes, splitCommand() reads three quotes as one.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=+,@%{}-]+$"));
    if (plain.match(argument).hasMatch())
        return argument;
    QString text = argument;
    text.replace(QLatin1Char('"'), QStringLiteral("\"\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}
