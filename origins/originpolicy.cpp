#include "originpolicy.h"

#include "allowedorigins.h"

OriginPolicy::OriginPolicy(const QStringList &extraOrigins)
{
    for (const QString &origin : extraOrigins) {
        const QString trimmed = origin.trimmed();
        if (trimmed == QLatin1String("*"))
            m_allowAny = true;
        else if (!trimmed.isEmpty())
            m_extraOrigins.append(trimmed);
    }
}

OriginPolicy::OriginPolicy(std::shared_ptr<const AllowedOrigins> allowed)
    : m_allowed(std::move(allowed))
{}

bool OriginPolicy::isAllowed(const QString &origin) const
{
    // No Origin header at all: a native client. A browser always sends a
    // real origin, so a header that is there but blank is nobody's page and
    // no native client either: it is refused as any unknown origin is.
    if (origin.isNull() || m_allowAny)
        return true;
    return isLoopbackOrigin(origin) || m_extraOrigins.contains(origin)
           || (m_allowed && m_allowed->isAllowed(origin));
}
