#include "microbitverdict.h"

#include "uploadlog.h"

#include "drivefolder.h"
#include "microbitdetails.h"
#include "microbitdrives.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QEventLoop>
#include <QFileSystemWatcher>
#include <QTimer>

namespace {

// How often the drive is looked at besides the folder's own events: a drive
// mounted again is a new file system that no watch of the old one reports.
constexpr int kLookIntervalMs = 100;

bool hasDetails(const QString &root)
{
    return DriveFolder(root).hasFile(MicrobitDetails::fileName());
}

// The drive's root now: that of the MICROBIT volume of the board on `port`,
// which may be mounted elsewhere after a remount; empty while there is none
// that can be read.
QString currentRoot(const QString &port)
{
    const std::optional<VolumeInfo> drive = MicrobitDrives::forPort(port).drive;
    if (!drive || !drive->readable || !hasDetails(drive->rootPath))
        return QString();
    return drive->rootPath;
}

bool isNew(const MicrobitVerdict::Snapshot &now, const MicrobitVerdict::Snapshot &before)
{
    return now.present
           && (!before.present || now.modified != before.modified || now.content != before.content);
}

} // namespace

MicrobitVerdict::Snapshot MicrobitVerdict::look(const QString &root)
{
    Snapshot snapshot;
    const DriveFolder folder(root);
    snapshot.firmware = folder.hasFile(MicrobitDetails::fileName());
    // Only a regular file is the firmware's verdict: a FIFO there is no
    // FAIL.TXT, and it must not hold the copy's thread.
    const std::optional<DriveFolder::File> file = folder.read(fileName(), kReadLimit);
    if (!file)
        return snapshot;
    snapshot.present = true;
    snapshot.modified = file->modified;
    snapshot.content = file->content;
    return snapshot;
}

QString MicrobitVerdict::reasonOf(const QByteArray &failTxt)
{
    const QList<QByteArray> lines = failTxt.split('\n');
    for (const QByteArray &line : lines) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("error:"))
            return QString::fromUtf8(trimmed.mid(6).trimmed());
    }
    return QString::fromUtf8(failTxt.simplified());
}

QString MicrobitVerdict::await(const QString &root,
                               const QString &port,
                               const Snapshot &before,
                               int goneWithinMs,
                               int backWithinMs)
{
    if (!before.firmware)
        return QString();
    qCDebug(lcUpload).noquote() << "waiting for the micro:bit's verdict on" << root;
    QString reason;
    bool gone = false;
    QDeadlineTimer deadline(goneWithinMs);
    QEventLoop loop;
    QFileSystemWatcher watcher(QStringList{root});
    QTimer lookAgain;
    const auto decide = [&] {
        const QString now = currentRoot(port);
        if (now.isEmpty()) {
            if (!gone) {
                qCDebug(lcUpload).noquote() << "the micro:bit's drive went away to mount again";
                gone = true;
                deadline = QDeadlineTimer(backWithinMs);
            }
        } else {
            const Snapshot current = look(now);
            if (isNew(current, before) || (gone && current.present)) {
                reason = reasonOf(current.content);
                loop.quit();
                return;
            }
            if (gone) { // back, with no FAIL.TXT
                loop.quit();
                return;
            }
            if (now != root)
                watcher.addPath(now);
        }
        if (deadline.hasExpired())
            loop.quit();
    };
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, &loop, decide);
    QObject::connect(&lookAgain, &QTimer::timeout, &loop, decide);
    lookAgain.start(kLookIntervalMs);
    QTimer::singleShot(0, &loop, decide);
    loop.exec();
    if (gone && deadline.hasExpired() && reason.isEmpty())
        qCDebug(lcUpload).noquote() << "the micro:bit's drive did not come back; the image was "
                                       "written whole";
    return reason;
}
