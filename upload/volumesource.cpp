#include "volumesource.h"

#include "systemvolumesource.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex s_mutex;
std::shared_ptr<const VolumeSource> s_source;
} // namespace

std::shared_ptr<const VolumeSource> VolumeSource::instance()
{
    QMutexLocker lock(&s_mutex);
    if (!s_source)
        s_source = std::make_shared<SystemVolumeSource>();
    return s_source;
}

void VolumeSource::setInstance(std::shared_ptr<const VolumeSource> source)
{
    QMutexLocker lock(&s_mutex);
    s_source = std::move(source);
}
