#pragma once

#include <QByteArray>
#include <QString>

// Which micro:bit sits behind a "MICROBIT" drive. V1 and V2 share their USB
// identifiers; the interface firmware's DETAILS.TXT on the drive tells them
// apart: the first four hex digits of its "Unique ID: " line are the board ID.
class MicrobitDetails
{
public:
    enum class Version { Unknown, V1, V2 };

    // The file's name in the drive's root folder.
    static QString fileName() { return QStringLiteral("DETAILS.TXT"); }
    // Only this much of the file is read; the firmware writes about 1 KB.
    static constexpr qint64 kReadLimit = 64 * 1024;

    // From the file's text, with CRLF or LF line ends.
    static Version versionOf(const QByteArray &details);
    // From the DETAILS.TXT in `root`, the drive's mount point; Unknown when
    // there is none or it cannot be read.
    static Version versionOnDrive(const QString &root);
};
