// The machine's own folder opener and volume source, which instance() makes
// on first use. Chosen here so that the interfaces need no implementation.
#include "folderopener.h"
#include "volumesource.h"

#include "desktopfolderopener.h"
#include "systemvolumesource.h"

std::shared_ptr<const FolderOpener> FolderOpener::makeDefault()
{
    return std::make_shared<DesktopFolderOpener>();
}

std::shared_ptr<const VolumeSource> VolumeSource::makeDefault()
{
    return std::make_shared<SystemVolumeSource>();
}
