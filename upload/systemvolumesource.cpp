/*
 * Takes a fresh snapshot of the mounted volumes on each call, keeping Qt's order; the device name
 * is decoded with the local 8-bit encoding because QStorageInfo hands it over as raw bytes.
 */
#include "systemvolumesource.h"

#include <QDir>
#include <QStorageInfo>

QList<VolumeInfo> SystemVolumeSource::volumes() const
{
    QList<VolumeInfo> list;
    const QList<QStorageInfo> mounted = QStorageInfo::mountedVolumes();
    for (const QStorageInfo &storage : mounted) {
        VolumeInfo volume;
        volume.name = storage.name();
        volume.rootPath = storage.rootPath();
        volume.readable = QDir(volume.rootPath).isReadable();
        volume.readOnly = storage.isReadOnly();
        volume.mountPoint = true;
        volume.device = QString::fromLocal8Bit(storage.device());
        list.append(volume);
    }
    return list;
}
