#pragma once

#include "compilesettings.h"

#include <QTemporaryDir>

// The folders a compile test keeps for its whole run, and settings with one
// board, "copy", whose recipe copies the sketch as the image: a compile that
// needs no toolchain.
class CompileTestFolders
{
protected:
    CompileSettings settings(const QString &tempRoot) const
    {
        CompileSettings s;
        s.tempDir = tempRoot;
        s.buildCacheDir = m_buildCache.path();
        s.boards.insert(QStringLiteral("copy"),
                        {QStringLiteral("cp {sketch_file} {output_dir}/out.bin"),
                         QStringLiteral("out.bin")});
        return s;
    }

    QTemporaryDir m_buildCache; // shared, so later Uno compiles run warm
    QTemporaryDir m_scratch;    // files the recipe scripts write
};
