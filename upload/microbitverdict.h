#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// The interface firmware's verdict on a copied image. A micro:bit programs
// itself from the file as it arrives, then drops its drive and mounts it
// again; an image it could not use leaves FAIL.TXT on the drive, with the
// reason on its "error: " line. So after a copy the drive is watched for a
// short while: gone and back (or a new FAIL.TXT) tells the verdict, a drive
// that stays as it was (no remount: no DAPLink behind it) took the image.
class MicrobitVerdict
{
public:
    static QString fileName() { return QStringLiteral("FAIL.TXT"); }
    // Only this much of the file is read; the firmware writes a few lines.
    static constexpr qint64 kReadLimit = 4 * 1024;

    // How long the drive may take to go away once the copy is done, and to
    // come back after that.
    static constexpr int kGoneWithinMs = 1500;
    static constexpr int kBackWithinMs = 10000;

    // A FAIL.TXT left from an earlier copy, seen before this one began, is
    // not this copy's verdict unless it changes.
    struct Snapshot
    {
        bool firmware = false; // the drive has the firmware's DETAILS.TXT
        bool present = false;
        QDateTime modified;
        QByteArray content;
    };
    static Snapshot look(const QString &root);

    // Only for a drive that had the firmware's DETAILS.TXT before the copy
    // (it may be gone already to mount again): waits for the verdict
    // and returns FAIL.TXT's reason, or an empty text when the image took.
    // `port` is the board's, whose drive is looked for after a remount.
    // Blocks the calling thread, which needs no event loop of its own.
    static QString await(const QString &root,
                         const QString &port,
                         const Snapshot &before,
                         int goneWithinMs = kGoneWithinMs,
                         int backWithinMs = kBackWithinMs);

    // The reason in FAIL.TXT's text: its "error: " line, else the whole text.
    static QString reasonOf(const QByteArray &failTxt);
};
