#pragma once

#include "volumesource.h"

// A fixed volume list in place of the machine's.
class ScriptedVolumeSource : public VolumeSource
{
public:
    explicit ScriptedVolumeSource(QList<VolumeInfo> volumes)
        : m_volumes(std::move(volumes))
    {}
    QList<VolumeInfo> volumes() const override { return m_volumes; }

private:
    QList<VolumeInfo> m_volumes;
};
