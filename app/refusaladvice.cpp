/*
 * Puts into words what the log adds after a page was refused. lineFor() chooses by the trust that
 * OriginPolicy gives the origin: nothing, a command to run, or the reason why nobody was asked.
 * report() logs that line, and allowCommand() builds the command so that it can be pasted into a
 * shell and reaches the same agent and file.
 */
#include "refusaladvice.h"

#include "allowedorigins.h"
#include "applog.h"
#include "originpolicy.h"
#include "settings.h"

#include <QDebug>
#include <QDir>
#include <QRegularExpression>
#include <QStringList>

namespace {

// `text` as one word of a shell's command line.
QString shellWord(const QString &text)
{
    // These characters mean nothing special to a shell in an argument. An empty text fails the
    // match, as + wants at least one character, and so becomes '' instead of vanishing from the
    // command.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    QString quoted = text;
    // Nothing can be escaped within single quotes, so each one closes the quoting, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

QString RefusalAdvice::lineFor(const QString &origin,
                               const Settings &settings,
                               const AllowedOrigins &allowed,
                               bool canAsk)
{
    QString reason;
    switch (OriginPolicy::trustOf(origin, &reason)) {
    case OriginPolicy::Trust::Local:
        return QString();
    case OriginPolicy::Trust::Askable:
        if (canAsk)
            return QString();
        // Both texts go in with one arg() call, so a %1 or %2 inside the origin or the command is
        // not taken for a placeholder.
        return QStringLiteral("to allow %1, run: %2")
                .arg(OriginPolicy::normalized(origin), allowCommand(origin, settings, allowed));
    case OriginPolicy::Trust::NotAskable:
        break;
    }
    const QString shown = origin.isEmpty() ? QStringLiteral("\"\" (blank)") : origin;
    // What is no origin at all nobody can list.
    if (OriginPolicy::normalized(origin).isNull())
        return QStringLiteral("%1 was not asked about: %2").arg(shown, reason);
    return QStringLiteral("%1 was not asked about: %2; an administrator can list it in %3")
            .arg(shown, reason, allowed.administratorFile());
}

void RefusalAdvice::report(const QString &origin,
                           const Settings &settings,
                           const AllowedOrigins &allowed,
                           bool canAsk)
{
    const QString line = lineFor(origin, settings, allowed, canAsk);
    if (!line.isEmpty())
        qCWarning(lcApp).noquote() << line;
}

QString RefusalAdvice::allowCommand(const QString &origin,
                                    const Settings &settings,
                                    const AllowedOrigins &allowed)
{
    QStringList command{QStringLiteral("boardlink-agent"),
                        QStringLiteral("--allow-page"),
                        shellWord(OriginPolicy::normalized(origin))};
    // The command finds this agent by its ports and writes this agent's file.
    if (!allowed.userFile().isEmpty()
        && QDir::cleanPath(allowed.userFile()) != QDir::cleanPath(Settings::defaultConfigFile()))
        command << QStringLiteral("--config") << shellWord(allowed.userFile());
    // Default settings serve for comparison. If either port differs, both are written out, since
    // the instance key is made from the pair.
    const Settings defaults;
    if (settings.eventPort != defaults.eventPort || settings.passthPort != defaults.passthPort)
        command << QStringLiteral("--event-port") << QString::number(settings.eventPort)
                << QStringLiteral("--passth-port") << QString::number(settings.passthPort);
    return command.join(QLatin1Char(' '));
}
