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
