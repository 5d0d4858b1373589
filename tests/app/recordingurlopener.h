#pragma once

#include "urlopener.h"

#include <QList>
#include <QUrl>

// Records the links it is asked to open instead of starting a browser.
class RecordingUrlOpener : public UrlOpener
{
public:
    bool open(const QUrl &url) const override
    {
        m_opened.append(url);
        return true;
    }
    QList<QUrl> opened() const { return m_opened; }

private:
    mutable QList<QUrl> m_opened;
};
