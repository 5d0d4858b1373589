#include "portsource.h"

#include "systemportsource.h"

std::shared_ptr<const PortSource> PortSource::makeDefault()
{
    return std::make_shared<SystemPortSource>();
}
