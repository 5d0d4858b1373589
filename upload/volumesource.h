#pragma once

#include <QList>
#include <QString>

#include <memory>

// One mounted volume as the machine reports it.
struct VolumeInfo
{
    QString name;     // the volume label, e.g. "MICROBIT"
    QString rootPath; // where it is mounted, e.g. "E:/" or "/media/user/MICROBIT"
    bool readable = false;
};

// Where the micro:bit copier learns which volumes are mounted. The
// process-wide source is the system's unless a test installs its own; it is
// read from upload threads, so it is handed out as a shared pointer under a lock.
class VolumeSource
{
public:
    virtual ~VolumeSource() = default;
    // In the platform's order.
    virtual QList<VolumeInfo> volumes() const = 0;

    static std::shared_ptr<const VolumeSource> instance();
    // nullptr restores the system's source.
    static void setInstance(std::shared_ptr<const VolumeSource> source);
};
