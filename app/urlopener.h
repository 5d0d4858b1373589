#pragma once

#include "replaceable.h"

#include <QUrl>

#include <memory>

// Opens a link (a page, a file) with the desktop's default handler:
// instance() is the desktop's unless a test installs its own. Called on the
// GUI thread only.
class UrlOpener : public Replaceable<UrlOpener>
{
public:
    virtual ~UrlOpener() = default;
    // False when the desktop has nothing that opens it.
    virtual bool open(const QUrl &url) const = 0;

    static std::shared_ptr<const UrlOpener> makeDefault();
};
