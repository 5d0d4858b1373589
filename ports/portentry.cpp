/*
 * Turns a port's name and USB identifiers into a list entry and back, with the board table
 * supplying the label one way and the identifiers the other. whole() is the uncut text, toString()
 * the limited one, and fitsWhole() compares the two.
 */
#include "portentry.h"

#include "usbboards.h"

namespace {

// `text` cut between characters to at most `maxBytes` UTF-8 bytes.
QString cutToBytes(const QString &text, int maxBytes)
{
    QString cut;
    int bytes = 0;
    for (int i = 0; i < text.size();) {
        // A surrogate pair is measured and copied as one character, since half a pair has no UTF-8
        // form of its own.
        const int length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const int charBytes = text.mid(i, length).toUtf8().size();
        // With 48 bytes taken and a limit of 49, a two-byte character would make 50, so the text
        // ends before it, even if a shorter character follows.
        if (bytes + charBytes > maxBytes)
            break;
        cut += text.mid(i, length);
        bytes += charBytes;
        i += length;
    }
    return cut;
}

} // namespace

PortEntry PortEntry::of(const QString &name, quint16 vendor, quint16 product)
{
    const UsbBoard *board = UsbBoards::find(vendor, product);
    // A board can be known and still have a null label: the entry is then the bare name, but the
    // identifiers are kept.
    return PortEntry{name,
                     board && board->label ? QString::fromLatin1(board->label) : QString(),
                     vendor,
                     product};
}

PortEntry PortEntry::parse(const QString &entry)
{
    // "ttyACM0-Leonardo-bootloader" splits into "ttyACM0" and "Leonardo-bootloader", whose row
    // gives 0x2341 and 0x0036.
    const int dash = entry.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return PortEntry{entry, QString(), 0, 0};
    PortEntry parsed{entry.left(dash), entry.mid(dash + 1), 0, 0};
    if (const UsbBoard *board = UsbBoards::withLabel(parsed.label)) {
        parsed.vendor = board->vendor;
        parsed.product = board->product;
    }
    return parsed;
}

QString PortEntry::whole() const
{
    return label.isEmpty() ? name : name + QLatin1Char('-') + label;
}

bool PortEntry::fitsWhole() const
{
    return toString() == whole();
}

QString PortEntry::toString() const
{
    const QString entry = cutToBytes(whole(), kMaxBytes);
    // The entry ends at its first zero character.
    const int zero = entry.indexOf(QChar(0));
    return zero >= 0 ? entry.left(zero) : entry;
}

QString PortEntry::boardName() const
{
    return label.section(QLatin1Char('-'), 0, 0);
}
