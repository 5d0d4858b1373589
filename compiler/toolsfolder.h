#pragma once

#include <QString>
#include <QStringList>

// A folder that holds links to the few programs a recipe runs and nothing
// else, handed to arduino-builder as its -tools folder. arduino-builder walks
// its tools folder on every compile, following links: given /usr/bin it stats
// tens of thousands of files (Debian's /usr/bin/X11 is a link to "."), which
// cost a warm compile most of its time.
class ToolsFolder
{
public:
    // Makes `folder` hold one link per program of `programs` (absolute paths;
    // those missing are left out), named as the program, and removes any
    // other file or link in it. Safe against another server making the same
    // folder at once: each link is made under a temporary name and renamed
    // into place. Returns why it could not, or an empty string.
    static QString make(const QString &folder, const QStringList &programs);
};
