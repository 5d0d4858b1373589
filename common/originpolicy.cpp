#include "originpolicy.h"

#include <QUrl>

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

bool OriginPolicy::isAllowed(const QString &origin) const
{
    // No Origin header at all: a native client. A browser always sends a
    // real origin, so a header that is there but blank is nobody's page and
    // no native client either: it is refused as any unknown origin is.
    if (origin.isNull() || m_allowAny)
        return true;
    return isLoopbackOrigin(origin) || m_extraOrigins.contains(origin);
}

bool OriginPolicy::isLoopbackOrigin(const QString &origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    const QString host = url.host();
    if (host != QLatin1String("localhost") && host != QLatin1String("127.0.0.1")
        && host != QLatin1String("::1"))
        return false;
    // An origin is exactly scheme://host[:port]; rebuilding it from its parts
    // and comparing whole texts rules out user info, paths and odd spellings.
    QString canonical
            = scheme + QLatin1String("://")
              + (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                 : host);
    if (url.port() != -1)
        canonical += QLatin1Char(':') + QString::number(url.port());
    return canonical == origin;
}
