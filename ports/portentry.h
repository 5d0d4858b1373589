#pragma once

#include <QString>

// One entry of the scanner's port list: the port's name, then '-' and the
// label of the board behind it when the USB identifiers are known, as in
// "ttyACM0-Uno"; the bare name otherwise. Built and taken apart only here.
class PortEntry
{
public:
    // The longest entry, in UTF-8 bytes: it has always fit a 50-byte buffer
    // with its terminating zero.
    static constexpr int kMaxBytes = 49;

    QString name;
    QString label; // without its '-'; empty for an unlabelled port
    quint16 vendor = 0;
    quint16 product = 0;

    // The port `name` with the label its identifiers give.
    static PortEntry of(const QString &name, quint16 vendor, quint16 product);
    // An entry as the list carries it. The name ends at the first '-', the
    // label is all after it; the identifiers are the label's (0 when none).
    static PortEntry parse(const QString &entry);

    // The entry as the list carries it, cut between characters to kMaxBytes
    // and at a zero character.
    QString toString() const;
    // Whether toString() cuts nothing.
    bool fitsWhole() const;
    // The label up to its own first '-': what a page is given as the board's
    // name ("Leonardo" for "Leonardo-bootloader").
    QString boardName() const;

private:
    QString whole() const;
};
