#include "microbit.h"

#include "uploadlog.h"

#include "folderopener.h"
#include "settings.h"
#include "volumesource.h"

#include <QDataStream>
#include <QDebug>
#include <QFile>

namespace {
constexpr int kChunkSize = 4096;
}

microbit::microbit(QString comNum, QString filepath)
    : microbit(comNum, filepath, Settings())
{}

microbit::microbit(QString comNum, QString filepath, const Settings &settings)
    : filePath(filepath)
    , buildPath(settings.buildFolder())
    , com(comNum)
{}

microbit::~microbit()
{
    qCDebug(lcUpload, "~microbit");
}

std::optional<VolumeInfo> microbit::firstDrive()
{
    const QList<VolumeInfo> volumes = VolumeSource::instance()->volumes();
    for (const VolumeInfo &volume : volumes) {
        if (volume.name == QLatin1String("MICROBIT"))
            return volume;
    }
    return std::nullopt;
}

MicrobitDetails::Version microbit::boardVersion()
{
    const std::optional<VolumeInfo> drive = firstDrive();
    if (!drive || !drive->readable)
        return MicrobitDetails::Version::Unknown;
    return MicrobitDetails::versionOnDrive(drive->rootPath);
}

QString microbit::findTarget() const
{
    const std::optional<VolumeInfo> drive = firstDrive();
    if (!drive) {
        qCDebug(lcUpload).noquote() << "未找到microbit";
        return QString();
    }
    qCDebug(lcUpload).noquote() << "find microbit";
    if (!drive->readable) {
        qCDebug(lcUpload).noquote() << "U盘设备已弹出，请稍后再试";
        return QString();
    }
    // Windows roots end with "/", mount points elsewhere do not.
    QString root = drive->rootPath;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    return root + targetName();
}

bool microbit::burnHexFile()
{
    qCDebug(lcUpload).noquote() << "start burnHexFile" << filePath;
    const QString target = findTarget();
    if (target.isEmpty())
        return false;

    // Unbuffered, so that a full drive fails the chunk it happens in and the
    // percentages only ever count bytes the drive has taken.
    QFile toFile(target);
    if (!toFile.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        qCDebug(lcUpload).noquote() << "打开tofile文件失败";
        return false;
    }
    QFile fromFile(filePath);
    if (!fromFile.open(QIODevice::ReadOnly)) {
        qCDebug(lcUpload).noquote() << "打开fromfile文件失败";
        return false;
    }
    QDataStream out(&toFile);
    QDataStream in(&fromFile);
    out.setVersion(QDataStream::Qt_5_6);
    in.setVersion(QDataStream::Qt_5_6);

    const float filesize = float(fromFile.size());
    float totalCopySize = 0;
    char byteTemp[kChunkSize] = {};
    while (!in.atEnd()) {
        const int read = in.readRawData(byteTemp, kChunkSize);
        if (read < 0)
            return false;
        if (out.writeRawData(byteTemp, read) != read)
            return false;
        totalCopySize += float(read);
        Q_EMIT microbitPercentSend(int(totalCopySize / filesize * 100));
    }
    if (totalCopySize == filesize) {
        toFile.setPermissions(QFileDevice::ExeUser);
        toFile.close();
        fromFile.close();
    }
    qCDebug(lcUpload).noquote() << "end burnHexFile";
    return true;
}

void microbit::openFilePath()
{
    FolderOpener::instance()->open(buildPath);
}
