#pragma once

#include "replaceable.h"

#include <QString>

#include <memory>

// Shows a folder to the user: instance() is the desktop's opener unless a
// test installs its own. Upload threads call it, so open() must be callable
// from any thread.
class FolderOpener : public Replaceable<FolderOpener>
{
public:
    virtual ~FolderOpener() = default;
    virtual void open(const QString &dir) const = 0;

    static std::shared_ptr<const FolderOpener> makeDefault();
};
