#pragma once

#include "folderopener.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

// Records the folders it is asked to show, from any thread.
class RecordingFolderOpener : public FolderOpener
{
public:
    void open(const QString &dir) const override
    {
        QMutexLocker lock(&m_mutex);
        m_opened.append(dir);
    }
    QStringList opened() const
    {
        QMutexLocker lock(&m_mutex);
        return m_opened;
    }

private:
    mutable QMutex m_mutex;
    mutable QStringList m_opened;
};
