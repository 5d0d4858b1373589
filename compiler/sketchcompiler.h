#pragma once

#include "compilesettings.h"

#include <QByteArray>
#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QString>

// Turns one sketch into an image with its board's recipe. Thread-safe: each
// call compiles in a folder of its own and runs its own process; at most
// maxConcurrent calls compile at once, the rest wait their turn.
class SketchCompiler
{
public:
    struct Result
    {
        bool ok = false; // body is an image, else a message for the user
        QByteArray body;
        QString fileName; // the image's attachment name when ok
        QString verdict;  // a few words for the log
    };

    explicit SketchCompiler(const CompileSettings &settings);

    Result compile(const QString &board, const QByteArray &sketch);

private:
    Result run(const QString &board, const BoardRecipe &recipe, const QByteArray &sketch);
    static Result message(const QString &text, const QString &verdict);

    const CompileSettings m_settings;
    QSemaphore m_slots;
    // arduino-builder rewrites its cached core in place after a cold build, so
    // compiles of boards that share a build cache run one at a time until one
    // of that board has filled it.
    QMutex m_coldMutex;
    QMutex m_warmMutex;
    QSet<QString> m_warmBoards;
};
