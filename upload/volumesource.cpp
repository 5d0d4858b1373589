/*
 * Supplies the default volume source, a SystemVolumeSource shared as a const interface.
 */
#include "volumesource.h"

#include "systemvolumesource.h"

std::shared_ptr<const VolumeSource> VolumeSource::makeDefault()
{
    return std::make_shared<SystemVolumeSource>();
}
