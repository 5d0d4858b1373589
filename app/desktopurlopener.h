#pragma once

#include "urlopener.h"

// Hands the link to the desktop's default application, e.g. the browser.
class DesktopUrlOpener : public UrlOpener
{
public:
    bool open(const QUrl &url) const override;
};
