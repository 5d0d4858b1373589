/*
 * Passes the link to QDesktopServices and returns its success flag.
 */
#include "desktopurlopener.h"

#include <QDesktopServices>

bool DesktopUrlOpener::open(const QUrl &url) const
{
    return QDesktopServices::openUrl(url);
}
