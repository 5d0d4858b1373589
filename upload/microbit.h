#pragma once

#include "finding.h"
#include "microbitdetails.h"
#include "volumesource.h"

#include <QObject>
#include <QString>

#include <optional>

// Programs a BBC micro:bit by copying the image onto its "MICROBIT" drive,
// reporting after every 4096-byte chunk how much has been copied.
class Settings;

class microbit : public QObject
{
    Q_OBJECT
public:
    microbit(QString comNum, QString filepath);
    // With the settings of the job that runs it; the other form has the defaults.
    microbit(QString comNum, QString filepath, const Settings &settings);
    ~microbit() override;

    // Blocks for the whole copy; true once the whole image is on the drive
    // (flushed to the device, not only to the page cache) and the board's
    // firmware left no FAIL.TXT.
    bool burnHexFile();
    // Why the last burnHexFile returned false: the cause and its fix.
    const Finding &failureFinding() const { return finding; }
    void openFilePath();

    // The file the drive's firmware programs the board from.
    static QString targetName() { return QStringLiteral("corvane.ino.bin"); }

    // The board behind the drive of the micro:bit on `port`; Unknown without
    // a readable drive.
    static MicrobitDetails::Version boardVersion(const QString &port);
    // With several micro:bits programmed at once, a drive is used only when
    // it is told to be the port's own, never by the first-drive rule.
    void setDriveMustMatch(bool mustMatch) { m_mustMatch = mustMatch; }
    // The board variant ("v2", or empty for a V1) the image was built for,
    // when that was read off another board's drive (a batch's first): a
    // drive whose DETAILS.TXT names another is not copied to.
    void setImageVariant(const QString &variant) { m_imageVariant = variant; }
    // The variant a compile asks for, for a board of this version.
    static QString variantOf(MicrobitDetails::Version version);
    // Why the drive was chosen by the first-drive rule among several (said
    // to the page with an "ok"), else empty; after burnHexFile.
    const QString &driveNote() const { return m_driveNote; }
    // What keeps a copy off `volume`, a micro:bit's drive: its maintenance
    // mode, an ejected drive, a read-only mount. Empty when a copy may go there.
    static Finding driveFault(const VolumeInfo &volume);

Q_SIGNALS:
    void microbitPercentSend(int percent);

private:
    // The "MICROBIT" volume the copy goes to, or nothing with the failure set.
    std::optional<VolumeInfo> findDrive();
    static QString unsafeDetail(const QString &what);
    bool fail(const char *cause, const QString &detail);
    bool fail(const Finding &fault);
    // A failed write of the image, told by the system's reason.
    bool failWrite(int error, qint64 written, qint64 size, const QString &target);

    QString filePath;
    QString buildPath;
    QString com;
    Finding finding;
    bool m_mustMatch = false;
    std::optional<QString> m_imageVariant;
    QString m_driveNote;
};
