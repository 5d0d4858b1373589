/*
 * Holds the fixed board table and searches it row by row, by identifiers or by label. Both
 * searches return a pointer into the one static list, which is built on the first call and not
 * changed afterwards, so callers may keep the pointer while the program runs and must not free it.
 */
#include "usbboards.h"

const QList<UsbBoard> &UsbBoards::all()
{
    // The labels are tried in this order and the first match wins.
    static const QList<UsbBoard> rows{
            {0x0D28, 0x0204, "Microbit", "a BBC micro:bit"},
            {Ch340Vendor, Ch340Product, "CH340", nullptr},
            {0x2341, 0x0043, "Uno", nullptr},
            {0x2341, 0x8036, "Leonardo", "an Arduino Leonardo"},
            {0x2341, 0x0036, "Leonardo-bootloader", "an Arduino Leonardo (in its bootloader)"},
            {0x0403, 0x6001, "FT232", nullptr},
            {0x10C4, 0xEA60, "mPython", "a board with a CP210x chip (an ESP32 or mPython board?)"},
            // Boards that answer avrdude's "arduino" programmer with silence or noise.
            {0x2341, 0x8037, nullptr, "an Arduino Micro"},
            {0x2341, 0x0037, nullptr, "an Arduino Micro (in its bootloader)"},
            {0x2341, 0x0042, nullptr, "an Arduino Mega 2560"},
            {0x2341, 0x0010, nullptr, "an Arduino Mega 2560"},
            {0x2341, 0x003d, nullptr, "an Arduino Due"},
            {0x2341, 0x804d, nullptr, "an Arduino Zero"},
            {0x2341, 0x8054, nullptr, "an Arduino MKR WiFi 1010"},
            {0x2341, 0x0058, nullptr, "an Arduino Nano Every"},
            {0x2e8a, 0x0005, nullptr, "a Raspberry Pi Pico"},
    };
    return rows;
}

const UsbBoard *UsbBoards::find(quint16 vendor, quint16 product)
{
    for (const UsbBoard &board : all()) {
        // Both numbers must match, as many rows share a vendor: 0x2341 with 0x0043 is the Uno,
        // with 0x0042 a Mega. Unlabelled rows are found too, so callers test the label before
        // using it.
        if (board.vendor == vendor && board.product == product)
            return &board;
    }
    return nullptr;
}

const UsbBoard *UsbBoards::withLabel(const QString &label)
{
    for (const UsbBoard &board : all()) {
        // The null test keeps unlabelled rows out. Without it an empty label, such as
        // PortEntry::parse() takes from "ttyACM0-", would equal the first null one and be given
        // that board's identifiers.
        if (board.label && label == QLatin1String(board.label))
            return &board;
    }
    return nullptr;
}
