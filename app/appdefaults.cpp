// The desktop's own link opener, which UrlOpener::instance() makes on first
// use. Chosen here so that the interface needs no implementation.
#include "urlopener.h"

#include "desktopurlopener.h"

std::shared_ptr<const UrlOpener> UrlOpener::makeDefault()
{
    return std::make_shared<DesktopUrlOpener>();
}
