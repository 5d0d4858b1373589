#pragma once

#include <QList>
#include <QString>

// A board or USB serial chip known by the USB identifiers of the device
// behind its port.
struct UsbBoard
{
    quint16 vendor;
    quint16 product;
    // The port list's label, without its leading '-' ("Uno"); null for a
    // board the list leaves unlabelled. Labelled boards are the ones the
    // package's udev rule lets the user at the seat open.
    const char *label;
    // What it is, for an Uno upload that met it: null when it may be an Uno
    // (or a clone behind a USB serial chip).
    const char *notAnUno;
};

// The one table of boards by USB identifiers: the scanner's labels, the Uno
// upload's "this is another board", the CH340 that brltty claims, and the
// udev rule's list (a test holds the rule to the table).
class UsbBoards
{
public:
    // The CH340/CH341 adapter brltty mistakes for a braille display.
    static constexpr quint16 Ch340Vendor = 0x1a86;
    static constexpr quint16 Ch340Product = 0x7523;

    // Every row, labelled ones first, in the order the labels are tried.
    static const QList<UsbBoard> &all();
    // The row for the pair, or null.
    static const UsbBoard *find(quint16 vendor, quint16 product);
    // The first labelled row with `label`, or null.
    static const UsbBoard *withLabel(const QString &label);
};
