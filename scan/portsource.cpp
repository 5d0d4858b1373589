#include "portsource.h"

#include "systemportsource.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex s_mutex;
std::shared_ptr<const PortSource> s_source;
} // namespace

std::shared_ptr<const PortSource> PortSource::instance()
{
    QMutexLocker lock(&s_mutex);
    if (!s_source)
        s_source = std::make_shared<SystemPortSource>();
    return s_source;
}

void PortSource::setInstance(std::shared_ptr<const PortSource> source)
{
    QMutexLocker lock(&s_mutex);
    s_source = std::move(source);
}
