/*
 * Supplies the opener that FolderOpener falls back on, the desktop's own.
 */
#include "folderopener.h"

#include "desktopfolderopener.h"

std::shared_ptr<const FolderOpener> FolderOpener::makeDefault()
{
    return std::make_shared<DesktopFolderOpener>();
}
