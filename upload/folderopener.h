#pragma once

#include <QString>

#include <memory>

// Shows a folder to the user. The process-wide opener is the desktop's unless
// a test installs its own; upload threads call it, so it is handed out as a
// shared pointer under a lock and must be callable from any thread.
class FolderOpener
{
public:
    virtual ~FolderOpener() = default;
    virtual void open(const QString &dir) const = 0;

    static std::shared_ptr<const FolderOpener> instance();
    // nullptr restores the desktop's opener.
    static void setInstance(std::shared_ptr<const FolderOpener> opener);
};
