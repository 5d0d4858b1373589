// The machine's own folder opener, volume source and USB devices, which instance() makes
// on first use. Chosen here so that the interfaces need no implementation.
#include "folderopener.h"
#include "usbtopology.h"
#include "volumesource.h"

#include "desktopfolderopener.h"
#include "sysfsusbtopology.h"
#include "systemvolumesource.h"

std::shared_ptr<const FolderOpener> FolderOpener::makeDefault()
{
    return std::make_shared<DesktopFolderOpener>();
}

std::shared_ptr<const VolumeSource> VolumeSource::makeDefault()
{
    return std::make_shared<SystemVolumeSource>();
}

std::shared_ptr<const UsbTopology> UsbTopology::makeDefault()
{
    return std::make_shared<SysfsUsbTopology>();
}
