/*
 * Carries out the page commands given on the command line and turns their outcome into an exit
 * code. run() lets exactly one command through and hands it to list(), allow() or forget(), which
 * work on the AllowedOrigins that the settings point to. A change goes into that list first and a
 * running agent is told afterwards, because it reads the list again when asked. The code is 0 when
 * the wish is met, even if nothing had to change, 1 when the change failed and 2 for wrong usage.
 */
#include "pagecommand.h"

#include "originpolicy.h"
#include "settings.h"
#include "singleinstance.h"

#include <QCommandLineParser>

#include <algorithm>
#include <cstdio>

namespace {

const QString kAllow = QStringLiteral("allow-page");
const QString kForget = QStringLiteral("forget-page");
const QString kList = QStringLiteral("list-pages");

void printOut(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
}

void printError(const QString &line)
{
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

} // namespace

void PageCommand::addOptions(QCommandLineParser &parser)
{
    parser.addOption({kAllow,
                      QStringLiteral("Allow the page from this origin (https://host[:port], or "
                                     "http on this computer) for this user, tell a running agent, "
                                     "and end."),
                      QStringLiteral("origin")});
    parser.addOption({kForget,
                      QStringLiteral("Forget a page this user allowed, tell a running agent, and "
                                     "end."),
                      QStringLiteral("origin")});
    parser.addOption(
            {kList, QStringLiteral("List the allowed pages and who allowed each, and end.")});
}

bool PageCommand::isRequested(const QCommandLineParser &parser)
{
    return parser.isSet(kAllow) || parser.isSet(kForget) || parser.isSet(kList);
}

int PageCommand::run(const QCommandLineParser &parser, const Settings &settings)
{
    const int given
            = int(parser.isSet(kAllow)) + int(parser.isSet(kForget)) + int(parser.isSet(kList));
    // isSet() counts a repeated option once, so "--allow-page A --allow-page B" gives 1 here and
    // is caught by its two values. "--allow-page A --list-pages" gives 2.
    if (given != 1 || parser.values(kAllow).size() > 1 || parser.values(kForget).size() > 1) {
        printError(QStringLiteral("give one page command: --allow-page ORIGIN, --forget-page "
                                  "ORIGIN or --list-pages"));
        return 2;
    }
    // Dereferenced unchecked, so the settings must hold a list by now.
    AllowedOrigins &allowed = *settings.allowedList;
    if (parser.isSet(kList))
        return list(allowed);
    if (parser.isSet(kAllow))
        return allow(parser.value(kAllow), allowed, settings);
    return forget(parser.value(kForget), allowed, settings);
}

QString PageCommand::describe(const AllowedOrigins::Entry &entry)
{
    const QString source = AllowedOrigins::sourceName(entry.source);
    // An entry that came from no file shows its source alone.
    return entry.file.isEmpty() ? source : QStringLiteral("%1 (%2)").arg(source, entry.file);
}

int PageCommand::list(const AllowedOrigins &allowed)
{
    const QList<AllowedOrigins::Entry> entries = allowed.entries();
    if (entries.isEmpty()) {
        printOut(QStringLiteral("no pages are allowed besides this computer's own"));
        return 0;
    }
    int width = 0;
    for (const AllowedOrigins::Entry &entry : entries)
        width = std::max(width, int(entry.origin.size()));
    // The second column starts two spaces after the longest origin: with a longest of 20
    // characters, each origin is padded to 22.
    for (const AllowedOrigins::Entry &entry : entries)
        printOut(entry.origin.leftJustified(width + 2) + describe(entry));
    return 0;
}

int PageCommand::allow(const QString &origin, AllowedOrigins &allowed, const Settings &settings)
{
    QString error;
    const QString normal = OriginPolicy::normalized(origin, &error);
    // A null text marks what is no origin; the steps below compare and store the normalized form.
    if (normal.isNull()) {
        printError(error);
        return 1;
    }
    if (OriginPolicy::trustOf(normal) == OriginPolicy::Trust::Local) {
        printOut(QStringLiteral("%1 is served from this computer and allowed already").arg(normal));
        return 0;
    }
    // An entry from any source will do, and describe() tells the user which one. As nothing
    // changes, the running agent is not told.
    if (const std::optional<AllowedOrigins::Entry> entry = allowed.entryFor(normal)) {
        printOut(QStringLiteral("%1 is allowed already: %2").arg(normal, describe(*entry)));
        return 0;
    }
    if (!allowed.allow(normal, &error)) {
        printError(error);
        return 1;
    }
    printOut(QStringLiteral("allowed %1").arg(normal));
    printOut(tellRunningAgent(settings, QStringLiteral("now accepts it")));
    return 0;
}

// Unlike allow(), this passes the origin to the list as typed and leaves judging it to the list;
// the reply shows the form that entryKey() makes of it.
int PageCommand::forget(const QString &origin, AllowedOrigins &allowed, const Settings &settings)
{
    QString error;
    if (!allowed.forget(origin, &error)) {
        printError(error);
        return 1;
    }
    printOut(QStringLiteral("forgot %1").arg(AllowedOrigins::entryKey(origin)));
    printOut(tellRunningAgent(settings, QStringLiteral("now refuses it")));
    return 0;
}

QString PageCommand::tellRunningAgent(const Settings &settings, const QString &effect)
{
    // The key is built from both ports, so these must be the ones the agent was started with.
    // Without a claim() the lock stays untaken.
    SingleInstance instance(SingleInstance::keyFor(settings.eventPort, settings.passthPort));
    if (!instance.askRunningToReloadOrigins())
        return QStringLiteral("no agent running; takes effect at its next start");
    return QStringLiteral("the running agent (pid %1) %2").arg(instance.lockHolder()).arg(effect);
}
