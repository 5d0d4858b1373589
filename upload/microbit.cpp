/*
 * Copies a compiled image onto a micro:bit's drive and reports a failure as a Finding worded for
 * the user. burnHexFile runs the job in order: findDrive picks and vets the volume, a DriveFolder
 * holds its root open, the image goes over in chunks, the file and folder are synced, and
 * MicrobitVerdict is asked for the board's answer. The fail overloads record the Finding, log it
 * and return false, so a step can give up in one return statement. The drive note and the Finding
 * stay in the object for the caller to read afterwards.
 */
#include "microbit.h"

#include "uploadlog.h"

#include "folderopener.h"
#include "settings.h"
#include "volumesource.h"

#include "drivefolder.h"
#include "microbitdrives.h"
#include "microbitverdict.h"
#include "usbtopology.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Sizes burnHexFile's stack buffer and so the step of its progress: a 10000-byte image goes over
// as 4096, 4096 and 1808 bytes.
constexpr int kChunkSize = 4096;

// On Unix a failed fsync leaves its reason in errno, which burnHexFile hands straight to
// failWrite; no other call may come between them.
bool syncToDevice(QFile &file)
{
#ifdef Q_OS_UNIX
    return ::fsync(file.handle()) == 0;
#else
    return file.flush();
#endif
}

// Execute permission for the user alone, as the drive's file always had; on
// the open file, so that nothing but the copy's own file is changed.
void markExecutable(QFile &file)
{
#ifdef Q_OS_UNIX
    ::fchmod(file.handle(), S_IXUSR);
#else
    file.setPermissions(QFileDevice::ExeUser);
#endif
}

// A file whose folder went away under the copy takes its writes and its sync
// all the same, with no name left on the drive.
bool stillOnTheDrive(QFile &file)
{
#ifdef Q_OS_UNIX
    struct stat status = {};
    // A failing fstat counts as still there, since only a link count of zero shows that the name
    // is gone.
    return ::fstat(file.handle(), &status) != 0 || status.st_nlink > 0;
#else
    Q_UNUSED(file)
    return true;
#endif
}

} // namespace

microbit::microbit(QString comNum, QString filepath)
    : microbit(comNum, filepath, Settings())
{}

// Takes the build folder out of `settings` here and keeps no reference to them, so they need not
// outlive the constructor.
microbit::microbit(QString comNum, QString filepath, const Settings &settings)
    : filePath(filepath)
    , buildPath(settings.buildFolder())
    , com(comNum)
{}

microbit::~microbit()
{
    qCDebug(lcUpload, "~microbit");
}

// Takes whichever drive forPort chooses, matched to the port or not, and reads the version from
// its DETAILS.TXT.
MicrobitDetails::Version microbit::boardVersion(const QString &port)
{
    const std::optional<VolumeInfo> drive = MicrobitDrives::forPort(port).drive;
    if (!drive || !drive->readable)
        return MicrobitDetails::Version::Unknown;
    return MicrobitDetails::versionOnDrive(drive->rootPath);
}

QString microbit::variantOf(MicrobitDetails::Version version)
{
    // The V1 image is what a board has always been sent: an unknown board
    // gets it too.
    return version == MicrobitDetails::Version::V2 ? QStringLiteral("v2") : QString();
}

Finding microbit::driveFault(const VolumeInfo &volume)
{
    // The name is tested first, so a MAINTENANCE drive that is also unreadable or read-only still
    // gets the advice about the button.
    if (volume.name == QLatin1String("MAINTENANCE"))
        return Finding(Finding::MicrobitMaintenance,
                       QStringLiteral("the micro:bit is in its maintenance mode (its drive at %1 "
                                      "is called MAINTENANCE, not MICROBIT): it was plugged in "
                                      "with its reset button held; unplug it and plug it in "
                                      "again without holding the button")
                               .arg(volume.rootPath));
    if (!volume.readable)
        return Finding(Finding::MicrobitEjected,
                       QStringLiteral("the MICROBIT drive at %1 cannot be read: it was just "
                                      "ejected, or the board is mounting it again after a copy; "
                                      "wait a few seconds and upload again (plug the board in "
                                      "again if it stays so)")
                               .arg(volume.rootPath));
    if (volume.readOnly)
        return Finding(Finding::MicrobitReadOnly,
                       QStringLiteral("the MICROBIT drive at %1 is mounted read-only, so the "
                                      "image cannot be written: unplug the board and plug it in "
                                      "again (Linux mounts a drive read-only after a file system "
                                      "error), or mount it writable")
                               .arg(volume.rootPath));
    return Finding();
}

// Lists the volumes once, so that the choice and the search for a MAINTENANCE drive judge the same
// state. Each return without a drive has called fail() before it, which is why burnHexFile can
// simply return false.
std::optional<VolumeInfo> microbit::findDrive()
{
    const QList<VolumeInfo> volumes = VolumeSource::instance()->volumes();
    const MicrobitDrives::Choice choice
            = MicrobitDrives::choose(com, volumes, *UsbTopology::instance());
    // Stored before the checks below, so the note is of this run even when one of them fails, and
    // an old note does not linger.
    m_driveNote = choice.note;
    const std::optional<VolumeInfo> &drive = choice.drive;
    if (!drive) {
        qCDebug(lcUpload).noquote() << "未找到microbit";
        // choose() considers only drives called MICROBIT, so a board in maintenance mode looks
        // like no drive at all. The first MAINTENANCE volume is reported in place of a missing
        // drive; it is not compared with the port.
        for (const VolumeInfo &volume : volumes) {
            if (volume.name == QLatin1String("MAINTENANCE")) {
                fail(driveFault(volume));
                return std::nullopt;
            }
        }
        // An empty note means that no MICROBIT drive was mounted; otherwise it says that the
        // mounted ones belong to other boards.
        fail(Finding::MicrobitMissing,
             choice.note.isEmpty()
                     ? QStringLiteral("no drive called MICROBIT is mounted: plug the micro:bit in "
                                      "with a data cable (a charging cable has no data lines) and "
                                      "wait for its drive to appear; a desktop that does not "
                                      "mount drives by itself needs it mounted by hand")
                     : choice.note
                               + QStringLiteral(": wait for its drive to appear, or plug it in "
                                                "again"));
        return std::nullopt;
    }
    // Refuses a drive that is only the first candidate, even when it is the sole one mounted.
    if (m_mustMatch && !choice.matched) {
        fail(Finding::MicrobitUnmatched,
             QStringLiteral("the agent cannot tell which MICROBIT drive belongs to the board on "
                            "%1 (no USB device links them here), and with several micro:bits in "
                            "one command the first drive could be another board's: program this "
                            "one on its own")
                     .arg(com));
        return std::nullopt;
    }
    qCDebug(lcUpload).noquote() << "find microbit";
    // The chosen volume is called MICROBIT, so only the ejected and read-only faults can come up
    // here.
    if (const Finding fault = driveFault(*drive); !fault.isEmpty()) {
        if (fault.is(Finding::MicrobitEjected))
            qCDebug(lcUpload).noquote() << "U盘设备已弹出，请稍后再试";
        fail(fault);
        return std::nullopt;
    }
    return drive;
}

// Its claim that nothing was written holds because both uses in burnHexFile come before the copy
// loop.
QString microbit::unsafeDetail(const QString &what)
{
    return what
           + QStringLiteral(": the image was not written. A micro:bit's own drive has no links, "
                            "FIFOs or devices; is this drive a micro:bit? Unplug it and plug the "
                            "board in again");
}

bool microbit::fail(const char *cause, const QString &detail)
{
    return fail(Finding(cause, detail));
}

// A later call replaces the earlier Finding, so callers return right after the first failure.
bool microbit::fail(const Finding &fault)
{
    finding = fault;
    qCWarning(lcUpload).noquote() << "micro:bit copy failed:" << finding.logText();
    return false;
}

// `error` is an errno value; `written` counts the bytes of the chunks completed before the
// failure, 0 when the target did not even open.
bool microbit::failWrite(int error, qint64 written, qint64 size, const QString &target)
{
    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (error == ENOSPC || error == EFBIG)
        return fail(Finding::MicrobitFull,
                    QStringLiteral("the MICROBIT drive took %1 of the image's %2 bytes and then "
                                   "was full (%3): the image is larger than this board can hold "
                                   "(an image for a V2 on a V1?), or other files fill the drive")
                            .arg(written)
                            .arg(size)
                            .arg(reason));
    // driveFault has already turned away a volume listed as read-only; these codes catch a refusal
    // that shows only at the open or the write.
    if (error == EROFS || error == EACCES || error == EPERM)
        return fail(Finding::MicrobitReadOnly,
                    QStringLiteral("the MICROBIT drive does not let this user write %1 (%2): "
                                   "unplug the board and plug it in again, or mount the drive "
                                   "writable")
                            .arg(target, reason));
    // Takes the remaining reasons, among them the EIO that burnHexFile passes when errno was left
    // at 0.
    return fail(Finding::MicrobitCopyFailed,
                QStringLiteral("the copy to the MICROBIT drive stopped after %1 of %2 bytes (%3): "
                               "the board was unplugged or its drive went away; plug it in "
                               "again and upload again")
                        .arg(written)
                        .arg(size)
                        .arg(reason));
}

bool microbit::burnHexFile()
{
    qCDebug(lcUpload).noquote() << "start burnHexFile" << filePath;
    // Cleared first, so that a success does not leave the last run's failure in failureFinding().
    finding = Finding();
    const std::optional<VolumeInfo> drive = findDrive();
    if (!drive)
        return false;
    // Windows roots end with "/", mount points elsewhere do not.
    QString root = drive->rootPath;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    // Serves the messages only. The file is opened by its bare name from the open folder, so this
    // path is not resolved a second time.
    const QString target = root + targetName();
    const DriveFolder folder(drive->rootPath, drive->mountPoint);
    if (folder.refused())
        return fail(Finding::MicrobitUnsafe, unsafeDetail(folder.error()));
    // An empty variant means V1, so only the optional itself can say that no variant was set.
    if (m_imageVariant) {
        const std::optional<DriveFolder::File> details
                = folder.read(MicrobitDetails::fileName(), MicrobitDetails::kReadLimit);
        // A missing DETAILS.TXT counts as Unknown, which variantOf turns into the empty V1
        // variant: such a drive passes for a V1 image and is turned away for "v2".
        const QString mine = variantOf(details ? MicrobitDetails::versionOf(details->content)
                                               : MicrobitDetails::Version::Unknown);
        if (mine != *m_imageVariant) {
            const auto name = [](const QString &variant) {
                return variant.isEmpty() ? QStringLiteral("V1") : variant.toUpper();
            };
            return fail(Finding::MicrobitOtherVariant,
                        QStringLiteral("the board on %1 is a micro:bit %2, and this command's "
                                       "image was built for a %3, the first board's: program "
                                       "the %2 boards in a command of their own")
                                .arg(com, name(mine), name(*m_imageVariant)));
        }
    }
    // Must come before the target is opened, or the snapshot would already contain this copy's
    // changes; await() gets it at the end.
    const MicrobitVerdict::Snapshot before = MicrobitVerdict::look(drive->rootPath);

    // Unbuffered, so that a full drive fails the chunk it happens in and the
    // percentages only ever count bytes the drive has taken.
    int error = folder.systemError();
    // When the folder did not open, `error` keeps the folder's own reason for the report below.
    // The open empties the target, so the folder and variant checks have to come earlier.
    const std::unique_ptr<QFile> opened
            = folder.isOpen() ? folder.openForWriting(targetName(), &error) : nullptr;
    if (!opened) {
        qCDebug(lcUpload).noquote() << "打开tofile文件失败";
        if (error == ELOOP || error == EISDIR || error == ENXIO)
            return fail(Finding::MicrobitUnsafe,
                        unsafeDetail(QStringLiteral("%1 on the drive is not a plain file (%2)")
                                             .arg(target,
                                                  QString::fromLocal8Bit(std::strerror(error)))));
        // The image is not open yet, so its size is looked up by path.
        return failWrite(error, 0, QFileInfo(filePath).size(), target);
    }
    QFile &toFile = *opened;
    // Unbuffered as well: the copy's count is of the bytes read from the
    // image as it is now, so an image cut short under the copy shows.
    QFile fromFile(filePath);
    if (!fromFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qCDebug(lcUpload).noquote() << "打开fromfile文件失败";
        return fail(Finding::ImageMissing,
                    QStringLiteral("the compiled image %1 cannot be read (%2); compile again")
                            .arg(filePath, fromFile.errorString()));
    }
    // Only the raw calls are used on these streams: they add no length or marker, so the drive
    // gets the image's bytes unchanged.
    QDataStream out(&toFile);
    QDataStream in(&fromFile);
    out.setVersion(QDataStream::Qt_5_6);
    in.setVersion(QDataStream::Qt_5_6);

    const qint64 size = fromFile.size();
    const float filesize = float(size);
    // A float holds whole numbers exactly only up to 16777216, so it feeds the percentage alone,
    // and `copied` does the exact count.
    float totalCopySize = 0;
    qint64 copied = 0;
    char byteTemp[kChunkSize] = {};
    while (!in.atEnd()) {
        const int read = in.readRawData(byteTemp, kChunkSize);
        if (read < 0)
            return fail(Finding::ImageMissing,
                        QStringLiteral("the compiled image %1 could not be read to its end (%2); "
                                       "compile again")
                                .arg(filePath, fromFile.errorString()));
        // A write can fail without setting errno. Clearing it keeps an older error from being
        // reported as this one's reason.
        errno = 0;
        // `copied` has not been raised for this chunk yet, so a failure in the third chunk reports
        // 8192 bytes.
        if (out.writeRawData(byteTemp, read) != read)
            return failWrite(errno ? errno : EIO, copied, size, target);
        copied += read;
        totalCopySize += float(read);
        // The cast cuts off fractions: 10000 bytes in three chunks give 40, 81 and 100. The 100
        // goes out before the sync and the board's verdict, so it does not mean success.
        Q_EMIT microbitPercentSend(int(totalCopySize / filesize * 100));
    }
    // Each chunk was written whole or the loop was left, so a difference means that the image
    // changed length after `size` was read: cut from 10000 to 6000 bytes, it ends with `copied` at
    // 6000.
    if (copied != size)
        return fail(Finding::MicrobitCopyFailed,
                    QStringLiteral("the copy ended short: %1 of the image's %2 bytes reached the "
                                   "MICROBIT drive; upload again")
                            .arg(copied)
                            .arg(size));
    // "ok" means the board has the bytes, not the page cache: the file and
    // its directory entry go to the device before the result.
    if (!syncToDevice(toFile))
        return failWrite(errno ? errno : EIO, copied, size, target);
    // Asked after the sync, because the folder may go away while the sync is waiting.
    if (!stillOnTheDrive(toFile))
        return fail(Finding::MicrobitCopyFailed,
                    QStringLiteral("the drive's folder %1 went away during the copy, and the "
                                   "image with it: plug the board in again and upload again")
                            .arg(drive->rootPath));
    // Works through the open handle, so it has to precede the close.
    markExecutable(toFile);
    toFile.close();
    fromFile.close();
    // The new directory entry as well; a file system that cannot sync a
    // folder keeps its entries with the file's own data.
    if (!folder.sync())
        qCDebug(lcUpload).noquote()
                << "the drive's folder could not be synced:" << root << std::strerror(errno);

    // The last step that can still turn a complete, synced copy into a failure; an empty answer
    // counts as success.
    const QString rejected = MicrobitVerdict::await(drive->rootPath, com, before);
    if (!rejected.isEmpty())
        return fail(Finding::MicrobitRejected,
                    QStringLiteral("the micro:bit did not take the image; its FAIL.TXT says: %1. "
                                   "Compile for this board (V1 or V2) and upload again")
                            .arg(rejected));
    qCDebug(lcUpload).noquote() << "end burnHexFile";
    return true;
}

// Shows the build folder taken from the settings, not the folder that holds `filePath`.
void microbit::openFilePath()
{
    FolderOpener::instance()->open(buildPath);
}
