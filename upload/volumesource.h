#pragma once

#include "replaceable.h"

#include <QList>
#include <QString>

#include <memory>

// One mounted volume as the machine reports it.
struct VolumeInfo
{
    QString name;     // the volume label, e.g. "MICROBIT"
    QString rootPath; // where it is mounted, e.g. "E:/" or "/media/user/MICROBIT"
    bool readable = false;
    bool readOnly = false; // mounted read-only
    // rootPath is where a file system is mounted, as the machine reports its
    // mounts: a copy checks that the folder it opens is that mount's own.
    bool mountPoint = false;
    // The mount's source, e.g. "/dev/sdb"; empty where the machine tells none.
    QString device = QString();
};

// Where the micro:bit copier learns which volumes are mounted: instance() is
// the system's source unless a test installs its own.
class VolumeSource : public Replaceable<VolumeSource>
{
public:
    virtual ~VolumeSource() = default;
    // In the platform's order.
    virtual QList<VolumeInfo> volumes() const = 0;

    static std::shared_ptr<const VolumeSource> makeDefault();
};
