/*
 * Reads extra ports from a text and appends them to those of another source. parse() makes the
 * checks that depend on the text alone, while ports() tests the device on each call, so a port can
 * come and go without a new parse. One bad entry costs only itself: its reason goes to the
 * caller's list and the next entry is read.
 */
#include "extraportsource.h"

#include "portentry.h"
#include "portname.h"

#include <utility>

namespace {

bool parseIdentifier(const QString &text, quint16 *value)
{
    bool ok = false;
    const uint parsed = text.trimmed().toUInt(&ok, 16);
    // "12341" is valid hexadecimal but above 0xffff; it is refused here, as the cast would quietly
    // turn it into 0x2341. On failure the target keeps its value.
    if (!ok || parsed > 0xffff)
        return false;
    *value = quint16(parsed);
    return true;
}

// Why `port` cannot be listed; empty when it can.
QString refusal(const PortInfo &port)
{
    if (!port.portName.startsWith(QLatin1Char('/')))
        return QStringLiteral("not an absolute device path");
    const QString named = PortName::refusal(port.portName);
    if (!named.isEmpty())
        return named;
    // A page reads the port list entry "NAME-LABEL" up to its first '-'.
    if (port.portName.contains(QLatin1Char('-')))
        return QStringLiteral("a '-' in the path would cut its name in the port list");
    // The label counts towards the 49 bytes: "-Uno" takes 4, which leaves 45 for the path.
    if (!PortEntry::of(port.portName, port.vendorIdentifier, port.productIdentifier).fitsWhole())
        return QStringLiteral("the path is too long for a port list entry");
    return QString();
}

} // namespace

ExtraPortSource::ExtraPortSource(std::shared_ptr<const PortSource> base, QList<PortInfo> extra)
    : m_base(std::move(base))
    , m_extra(std::move(extra))
{}

QList<PortInfo> ExtraPortSource::ports() const
{
    // The base may be null; the extra ports are then the whole list.
    QList<PortInfo> result = m_base ? m_base->ports() : QList<PortInfo>();
    for (const PortInfo &port : m_extra) {
        if (PortName::isCharacterDevice(port.systemLocation))
            result.append(port);
    }
    return result;
}

QList<PortInfo> ExtraPortSource::parse(const QString &text, QStringList *errors)
{
    QList<PortInfo> result;
    const QStringList entries = text.split(QLatin1Char(';'));
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        const int equals = entry.indexOf(QLatin1Char('='));
        PortInfo port;
        // Without a '=' the index is -1, and left() with a negative length returns the whole
        // entry, so "/dev/pts/7" is all name.
        port.portName = entry.left(equals).trimmed();
        port.systemLocation = port.portName;
        QString reason;
        if (equals >= 0) {
            const QStringList ids = entry.mid(equals + 1).split(QLatin1Char(':'));
            // Exactly two parts are needed: "2341:0043" passes, "2341" and "2341:0043:1" do not.
            if (ids.size() != 2 || !parseIdentifier(ids.at(0), &port.vendorIdentifier)
                || !parseIdentifier(ids.at(1), &port.productIdentifier))
                reason = QStringLiteral("the identifiers are not hexadecimal VID:PID");
        }
        // Runs only with readable identifiers, since refusal() looks up the label by them to
        // measure the entry. The first reason found is the one reported.
        if (reason.isEmpty())
            reason = refusal(port);
        if (!reason.isEmpty()) {
            // The list is written without a null test, so callers must pass one.
            errors->append(QStringLiteral("%1: entry \"%2\" left out: %3")
                                   .arg(QLatin1String(kVariable), entry, reason));
            continue;
        }
        result.append(port);
    }
    return result;
}
