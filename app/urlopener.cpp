/*
 * Builds the default UrlOpener: a new shared DesktopUrlOpener on each call.
 */
#include "urlopener.h"

#include "desktopurlopener.h"

std::shared_ptr<const UrlOpener> UrlOpener::makeDefault()
{
    return std::make_shared<DesktopUrlOpener>();
}
