/*
 * Keeps the last upload results and renders the whole agent state as plain text. MainWindow fills
 * the fields from channel and scanner signals and calls toText() after a change, so the text is
 * built afresh from the current fields and nothing is cached. The two helpers turn empty lists
 * into words.
 */
#include "agentstate.h"

#include "portentry.h"

namespace {

QString describePorts(const AgentState &state)
{
    // Checked before the list: until a scan starts the list is empty too, and "none" would claim
    // that a scan had found nothing.
    if (!state.scanning)
        return QStringLiteral("not scanned yet: press \"start websocket\"");
    if (state.ports.isEmpty())
        return QStringLiteral("none");
    QStringList described;
    for (const QString &entry : state.ports) {
        // The whole label, as a person reads it, where a page gets its first word.
        const PortEntry port = PortEntry::parse(entry);
        described.append(port.label.isEmpty()
                                 ? port.name
                                 : QStringLiteral("%1 (%2)").arg(port.name, port.label));
    }
    return described.join(QLatin1String(", "));
}

QString describePages(const QStringList &origins)
{
    if (origins.isEmpty())
        return QStringLiteral("none");
    QStringList described;
    // An empty entry is still a connected client, unlike an empty list, so it gets words of its
    // own.
    for (const QString &origin : origins)
        described.append(origin.isEmpty() ? QStringLiteral("a client without an origin") : origin);
    return described.join(QLatin1String(", "));
}

} // namespace

void AgentState::addResult(const Result &result)
{
    // Prepending keeps the newest first, so trimming takes the oldest: with five kept, a sixth
    // result drops the one at the end.
    results.prepend(result);
    while (results.size() > kResultsKept)
        results.removeLast();
}

QString AgentState::toText() const
{
    QStringList lines;
    lines << QStringLiteral("Ports: ") + describePorts(*this);
    lines << QStringLiteral("Pages (event channel): ") + describePages(eventPages);
    lines << QStringLiteral("Pages (serial channel): ") + describePages(passthPages);
    lines << QStringLiteral("Allowed pages: ")
                     + (allowedPages.isEmpty() ? QStringLiteral("this computer's only")
                                               : allowedPages.join(QLatin1String(", ")));
    if (!waitingPages.isEmpty())
        lines << QStringLiteral("Waiting for an answer: ") + waitingPages.join(QLatin1String(", "));
    // 0 is an upload that has just begun, so the test is against negative values, not zero.
    if (uploadPercent >= 0)
        lines << QStringLiteral("Uploading to %1: %2 %")
                         .arg(uploadPort.isEmpty() ? QStringLiteral("(no port)") : uploadPort)
                         .arg(uploadPercent);
    if (!results.isEmpty())
        lines << QStringLiteral("Last results:");
    for (const Result &r : results) {
        QString line = QStringLiteral("  %1 %2 on %3: %4")
                               .arg(r.at.toString(QStringLiteral("hh:mm:ss")),
                                    r.board,
                                    r.port.isEmpty() ? QStringLiteral("(no port)") : r.port,
                                    r.result);
        if (!r.message.isEmpty())
            line += QStringLiteral(" - ") + r.message;
        lines << line;
        // Indents the detail under its result: "a\nb\n" loses its last newline and becomes two
        // lines, each four spaces in.
        if (!r.detail.isEmpty())
            lines << QStringLiteral("    ")
                             + r.detail.trimmed().replace(QLatin1Char('\n'),
                                                          QLatin1String("\n    "));
    }
    return lines.join(QLatin1Char('\n'));
}
