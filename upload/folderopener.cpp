#include "folderopener.h"

#include "desktopfolderopener.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex s_mutex;
std::shared_ptr<const FolderOpener> s_opener;
} // namespace

std::shared_ptr<const FolderOpener> FolderOpener::instance()
{
    QMutexLocker lock(&s_mutex);
    if (!s_opener)
        s_opener = std::make_shared<DesktopFolderOpener>();
    return s_opener;
}

void FolderOpener::setInstance(std::shared_ptr<const FolderOpener> opener)
{
    QMutexLocker lock(&s_mutex);
    s_opener = std::move(opener);
}
