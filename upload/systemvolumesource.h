#pragma once

#include "volumesource.h"

// The machine's mounted volumes, as QStorageInfo lists them.
class SystemVolumeSource : public VolumeSource
{
public:
    QList<VolumeInfo> volumes() const override;
};
