#pragma once

#include "folderopener.h"

// Opens the folder with the desktop's default handler. Without a GUI
// application there is no desktop to ask, and the request is only logged.
class DesktopFolderOpener : public FolderOpener
{
public:
    void open(const QString &dir) const override;
};
