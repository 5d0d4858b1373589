/*
 * Finds the shared token in the first place that offers one and checks it before handing it out.
 * read() tries the file named by the option, then the environment, then the INI file, and
 * problem() judges whatever was found. An empty result means no source is set, while no value
 * means a failure with its error text.
 */
#include "sharedtoken.h"

#include "optionsource.h"

#include <QFile>

namespace {

std::optional<QByteArray> readFirstLine(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the token file %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // Trimming drops the line end, CR LF as well as LF. An empty file gives an empty token, which
    // problem() then refuses.
    return file.readLine(4096).trimmed();
}

} // namespace

std::optional<QByteArray> SharedToken::read(const OptionSource &source,
                                            const QString &fileOption,
                                            const QString &iniKey,
                                            const char *environmentName,
                                            QString *error)
{
    QByteArray token;
    QString origin;
    if (source.has(fileOption)) {
        const QString path = source.value(fileOption).trimmed();
        const std::optional<QByteArray> fromFile = readFirstLine(path, error);
        if (!fromFile)
            return std::nullopt;
        token = *fromFile;
        origin = QStringLiteral("the token file %1").arg(path);
    } else if (qEnvironmentVariableIsSet(environmentName)) {
        // A variable that is set but blank still counts as the source: it fails the length check
        // and does not fall through to the INI file.
        token = qgetenv(environmentName).trimmed();
        origin = QString::fromLatin1(environmentName);
    } else if (source.ini() && source.ini()->contains(iniKey)) {
        token = OptionSource::iniString(*source.ini(), iniKey).trimmed().toUtf8();
        origin = QStringLiteral("%1 in %2").arg(iniKey, source.fileName());
    } else {
        // Returns before the check below, which would refuse an empty token as too short.
        return QByteArray();
    }
    const QString why = problem(token);
    // The message names where the token came from, never the token.
    if (!why.isEmpty()) {
        *error = QStringLiteral("%1: %2").arg(origin, why);
        return std::nullopt;
    }
    return token;
}

QString SharedToken::problem(const QByteArray &token)
{
    if (token.size() < kMinLength)
        return QStringLiteral("a token must have at least %1 characters").arg(kMinLength);
    for (const char c : token) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
        if (c < 0x21 || c > 0x7e)
            return QStringLiteral("a token may hold only visible ASCII characters");
    }
    return {};
}
