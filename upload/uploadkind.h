#pragma once

#include <QString>

// The page's board names and burn types, read once where a command arrives.
// The job keeps the page's own text and number; the code asks them through
// these names, never by comparing with "Uno" or a bare 0.
class UploadKind
{
public:
    enum class Board { Uno, Microbit, Other };

    // The page's "burnType".
    static constexpr int kToBoard = 0;     // compile, write to the board, show the build folder
    static constexpr int kCompileOnly = 1; // compile and report, nothing more
    // Any other value: compile and show the build folder.

    // "Uno" and "Microbit" as the page writes them; any other text is Other.
    static Board boardOf(const QString &name);
    static bool writesToBoard(int burnType) { return burnType == kToBoard; }
    static bool showsBuildFolder(int burnType) { return burnType != kCompileOnly; }
};
