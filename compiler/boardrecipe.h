#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// How one board's sketches are compiled: a command line run as a program and
// its arguments (never through a shell) and the file it leaves in the output
// folder. Placeholders {sketch_dir}, {sketch_file}, {output_dir},
// {build_cache} and {tools_dir} are replaced inside each argument after
// splitting.
class BoardRecipe
{
public:
    BoardRecipe() = default;
    BoardRecipe(QString command,
                QString output,
                QStringList readable = {},
                QStringList writable = {})
        : command(std::move(command))
        , output(std::move(output))
        , readable(std::move(readable))
        , writable(std::move(writable))
    {}

    QString command;
    QString output;
    // Folders (or files) the compile may read and run, or also change, on top
    // of the system's toolchain and the request's own folder, when it runs
    // confined (INI keys sandbox-read and sandbox-write): a compiler installed
    // under /opt or the home folder needs them.
    QStringList readable;
    QStringList writable;
    // The programs the command runs, by absolute path: the server links them
    // into a folder of their own, {tools_dir}, for a tool search that finds
    // them and nothing else (see ToolsFolder).
    QStringList tools;
    // Set when the board cannot be compiled for on this computer: what to
    // install and where it was looked for. Answered instead of compiling.
    QString unavailable;
    // What the board compiles with, for the log and the list of boards.
    QString description;

    // Program first; empty when the command is empty.
    QStringList arguments(const QMap<QString, QString> &placeholders) const;

    // The name the image is sent under: sketch.ino plus the output's extension.
    QString attachmentName() const;

    // Whether the command keeps state in {build_cache} between compiles.
    bool usesBuildCache() const { return command.contains(QLatin1String("{build_cache}")); }

    // Why the recipe cannot be used, or an empty string.
    QString problem() const;

    // `argument` written so that splitting the command gives it back whole,
    // spaces and quotes included.
    static QString quoted(const QString &argument);

    // Board names are looked up only when they match [A-Za-z0-9_-]{1,64}, so
    // a name never reaches a path or a command line.
    static bool isValidBoardName(const QString &name);
};
