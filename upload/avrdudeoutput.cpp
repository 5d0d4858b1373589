/*
 * Turns avrdude's captured text into fields. The constructor does all the parsing: it runs each
 * pattern over the whole text, independently of the others, and stores what it finds for the
 * accessors to answer from. A pattern that finds nothing leaves its fields at their defaults,
 * false or empty.
 */
#include "avrdudeoutput.h"

#include <QRegularExpression>

namespace {

QRegularExpression pattern(const char *text)
{
    return QRegularExpression(QLatin1String(text), QRegularExpression::CaseInsensitiveOption);
}

} // namespace

AvrdudeOutput::AvrdudeOutput(const QByteArray &text)
{
    static const QRegularExpression sync = pattern("not in sync: resp=0x([0-9a-f]{2})");
    static const QRegularExpression silent = pattern("programmer is not responding");
    static const QRegularExpression signature
            = pattern("device signature = 0x([0-9a-f]{6})(?: \\(probably ([^)\\s]+)\\))?");
    static const QRegularExpression expected
            = pattern("expected signature for (\\S+) is ([0-9a-f ]+)");
    // 7.x: "cannot open port /dev/ttyUSB0: Permission denied";
    // 6.x: "ser_open(): can't open device "/dev/ttyUSB0": Permission denied".
    static const QRegularExpression openFailed
            = pattern("(?:cannot open port .*|can't open device \"[^\"]*\"): ([^\\r\\n]+)");
    // 7.x: "unable to write: Input/output error"; 6.x: "ser_send(): write error: ...".
    static const QRegularExpression ioFailed
            = pattern("(?:unable to (?:read|write)|(?:read|write) error): ([^\\r\\n]+)");

    const QString all = QString::fromUtf8(text);
    for (auto it = sync.globalMatch(all); it.hasNext();) {
        m_notInSync = true;
        // Every match is kept, in the order of the text. captured(1) is two hex digits, so
        // resp=0x1c gives 28 and the value fits a quint8.
        m_syncReplies.append(quint8(it.next().captured(1).toUInt(nullptr, 16)));
    }
    m_notResponding = silent.match(all).hasMatch();
    const QRegularExpressionMatch found = signature.match(all);
    if (found.hasMatch()) {
        // Matching ignores case, so 1E9406 is brought to the one form 1e9406. Without the
        // "probably" part captured(2) is empty.
        m_signature = found.captured(1).toLower();
        m_probablePart = found.captured(2);
    }
    const QRegularExpressionMatch wanted = expected.match(all);
    if (wanted.hasMatch())
        m_expectedPart = wanted.captured(1);
    const QRegularExpressionMatch open = openFailed.match(all);
    if (open.hasMatch())
        m_openError = open.captured(1).trimmed();
    const QRegularExpressionMatch io = ioFailed.match(all);
    if (io.hasMatch())
        m_ioError = io.captured(1).trimmed();
}
