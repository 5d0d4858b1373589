/*
 * Turns a failed avrdude run into one Finding, a cause code with advice for the user. diagnose()
 * checks the port report and avrdude's parsed output in a fixed order and returns at the first
 * match, so a cause tested early hides the later ones. Wrong signatures go on to chipMismatch(),
 * and a silent or garbled handshake to bootloader(), which weighs the USB identifiers and then the
 * bytes that came back. Nothing here keeps state: each result depends on the arguments and the
 * constant chip table.
 */
#include "unodiagnosis.h"

#include "avrdudeoutput.h"
#include "usbboards.h"

namespace {

// One row of the table chipOf() searches. Both pointers refer to string literals, so rows need no
// ownership or cleanup.
struct Chip
{
    // Six hex digits without "0x", the form chipOf() compares; a prefix here would keep the row
    // from matching.
    const char *signature;
    const char *name;
};

// The signatures are all different, so the order of the rows does not affect which one chipOf()
// finds.
constexpr Chip kChips[] = {
        {"1e950f", "ATmega328P"},
        {"1e9514", "ATmega328"},
        {"1e9516", "ATmega328PB"},
        {"1e9406", "ATmega168"},
        {"1e940b", "ATmega168P"},
        {"1e930a", "ATmega88"},
        {"1e9307", "ATmega8"},
        {"1e9205", "ATmega48"},
        {"1e9587", "ATmega32U4"},
        {"1e9801", "ATmega2560"},
        {"1e9703", "ATmega1280"},
        {"1e9705", "ATmega1284P"},
        {"1e9403", "ATmega16"},
        {"1e9502", "ATmega32"},
};

// Line ends count as text because a sketch that prints lines sends them: "ok\r\n" scores 4 of 4.
// Bytes from 0x7f up do not count.
bool printable(quint8 byte)
{
    return (byte >= 0x20 && byte < 0x7f) || byte == '\r' || byte == '\n';
}

// Narrower than printable(): line ends are dropped too, so the quoted reply stays on one line of
// the message.
QString asText(const QList<quint8> &bytes)
{
    QString text;
    for (quint8 byte : bytes) {
        if (byte >= 0x20 && byte < 0x7f)
            text += QLatin1Char(char(byte));
    }
    return text;
}

} // namespace

// The whole text must match, in either letter case: "1E9406" gives "ATmega168", while "0x1e9406"
// gives an empty text.
QString UnoDiagnosis::chipOf(const QString &signature)
{
    for (const Chip &chip : kChips) {
        if (signature.compare(QLatin1String(chip.signature), Qt::CaseInsensitive) == 0)
            return QLatin1String(chip.name);
    }
    return QString();
}

QString UnoDiagnosis::otherBoardOf(quint16 vendor, quint16 product)
{
    const UsbBoard *board = UsbBoards::find(vendor, product);
    // Empty both when the pair is not listed and when its entry has no notAnUno text; bootloader()
    // then goes on to judge the reply bytes.
    return board && board->notAnUno ? QString::fromLatin1(board->notAnUno) : QString();
}

Finding UnoDiagnosis::diagnose(const AvrdudeOutput &output, const PortDiagnosis::Report &port)
{
    // The machine's facts first: they explain avrdude's words, not the reverse.
    const Finding gone = PortDiagnosis::gone(port);
    if (!gone.isEmpty())
        return gone;
    const Finding permission = PortDiagnosis::permission(port);
    if (!permission.isEmpty())
        return permission;
    // Reached when the port report showed no permission problem, so here avrdude's own refusal is
    // the evidence.
    if (output.openRefused())
        return Finding(Finding::PermissionGroup,
                       QStringLiteral("this user may not open %1 (avrdude: %2); join the "
                                      "device's group (on Debian dialout: sudo adduser $USER "
                                      "dialout, then log in again), or install the package's "
                                      "udev rule")
                               .arg(port.device, output.openError()));
    const Finding holder = PortDiagnosis::holder(port);
    if (!holder.isEmpty())
        return holder;
    // No holder could be reported from the port, yet avrdude found it busy. A count of unseen
    // holders changes the advice, since this user cannot close another user's program.
    if (output.openBusy())
        return Finding(Finding::PortHeld,
                       QStringLiteral("%1 was held by another program when avrdude tried to "
                                      "open it")
                                       .arg(port.device)
                               + (port.holders.unseen > 0
                                          ? QStringLiteral(", one this user cannot see "
                                                           "(another user's, or the system's); "
                                                           "close it there, or ask the "
                                                           "administrator which one (sudo "
                                                           "fuser -v %1)")
                                                    .arg(port.device)
                                          : QStringLiteral("; close the serial monitor or "
                                                           "program that uses it, then upload "
                                                           "again")));
    if (output.signatureMismatch())
        return chipMismatch(output);
    // Tested before the handshake, so a run that shows both an I/O error and lost sync is reported
    // as a vanished port, not a missing bootloader.
    if (!output.ioError().isEmpty())
        return Finding(Finding::PortVanished,
                       QStringLiteral("%1 stopped answering during the upload (avrdude: %2): "
                                      "the board was unplugged or reset its USB connection; "
                                      "check the cable and upload again")
                               .arg(port.device, output.ioError()));
    if (output.notInSync() || output.notResponding())
        return bootloader(output, port);
    // An empty Finding means nothing was recognised; the caller has to supply a general cause.
    return Finding();
}

Finding UnoDiagnosis::chipMismatch(const AvrdudeOutput &output)
{
    // The name comes from the table first, then from avrdude's own guess, and last from a neutral
    // phrase, so the message always has something to say.
    QString chip = chipOf(output.signature());
    if (chip.isEmpty())
        chip = output.probablePart().isEmpty()
                       ? QStringLiteral("an unknown chip")
                       : QStringLiteral("a chip avrdude calls %1").arg(output.probablePart());
    // All zeros or all ones is what a read gives when no chip drives the data, so no other board
    // is suggested.
    if (output.signature() == QLatin1String("000000")
        || output.signature() == QLatin1String("ffffff"))
        return Finding(Finding::ChipMismatch,
                       QStringLiteral("the board gave no valid chip signature (0x%1): its chip "
                                      "does not answer; check the board, or burn its bootloader "
                                      "again with an ISP programmer")
                               .arg(output.signature()));
    return Finding(Finding::ChipMismatch,
                   QStringLiteral("the board's chip is %1 (signature 0x%2), not the %3 of an "
                                  "Uno; choose the board that has this chip (an ATmega168 is a "
                                  "Diecimila or an old Nano, an ATmega328PB a clone that needs "
                                  "its own board package)")
                           .arg(chip, output.signature(), output.expectedPart()));
}

Finding UnoDiagnosis::bootloader(const AvrdudeOutput &output, const PortDiagnosis::Report &port)
{
    // Stays empty when ModemManager is not running, so the %2 at the end of the messages below
    // disappears.
    QString modemManager;
    if (port.modemManager.running())
        modemManager = QStringLiteral(" (ModemManager runs too: it may have been probing the "
                                      "board just then; wait ten seconds and try again)");
    // The USB identifiers are asked before the reply bytes: a board known not to be an Uno
    // explains any kind of reply, or none.
    const QString other = otherBoardOf(port.vendor, port.product);
    if (!other.isEmpty())
        return Finding(Finding::WrongBoard,
                       QStringLiteral("the bootloader did not answer: the board on %1 is %2 "
                                      "(USB %3:%4), not an Uno; choose that board in the page "
                                      "and upload again")
                               .arg(port.device, other)
                               .arg(port.vendor, 4, 16, QLatin1Char('0'))
                               .arg(port.product, 4, 16, QLatin1Char('0')));
    // Zero bytes are dropped, so a reply of only zeros counts as silence and cannot weigh against
    // the text share below.
    QList<quint8> heard;
    for (quint8 byte : output.syncReplies()) {
        if (byte != 0)
            heard.append(byte);
    }
    if (heard.isEmpty())
        return Finding(Finding::NoBootloader,
                       QStringLiteral("the bootloader did not answer: nothing came back on %1. "
                                      "The board has no bootloader (a new or replaced chip), "
                                      "does not reset when the port opens, or is not an Uno. "
                                      "Press the reset button just as the upload begins; if "
                                      "that does not help, burn the bootloader with an ISP "
                                      "programmer (Arduino IDE: Tools, Burn Bootloader)%2")
                               .arg(port.device, modemManager));
    int text = 0;
    for (quint8 byte : heard)
        text += printable(byte) ? 1 : 0;
    // Text needs a strict majority: 3 printable bytes of 4 give 6 > 4 and mean a sketch, while 2
    // of 4 give 4 > 4, which fails and falls through to the wrong-board finding. Both texts go
    // into one arg() call, so a "%2" printed by the sketch is not taken for a placeholder.
    if (text * 2 > heard.size())
        return Finding(Finding::SketchBusy,
                       QStringLiteral("the bootloader did not answer: a sketch answered in its "
                                      "place (\"%1\"), so the board did not reset into its "
                                      "bootloader, and the sketch keeps the port busy. Press "
                                      "the reset button just as the upload begins, or close "
                                      "the program that talks to the board%2")
                               .arg(asText(heard), modemManager));
    return Finding(Finding::WrongBoard,
                   QStringLiteral("the bootloader did not answer: something answered on %1 at "
                                  "another speed or in another protocol; the board is not an "
                                  "Uno (a Nano with the old bootloader listens at 57600 baud, "
                                  "a Mega speaks another protocol); choose the board you "
                                  "have%2")
                           .arg(port.device, modemManager));
}
