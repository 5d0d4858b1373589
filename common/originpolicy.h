#pragma once

#include <QString>
#include <QStringList>

// Decides which web pages may open a WebSocket to the agent. A handshake
// without an Origin (a null text) comes from a native client; a blank Origin
// is foreign. Pages served from this machine (http or https on localhost,
// 127.0.0.1 or [::1], any port) are allowed; anything else only when listed
// exactly, or when "*" is listed.
class OriginPolicy
{
public:
    explicit OriginPolicy(const QStringList &extraOrigins = {});

    bool isAllowed(const QString &origin) const;

    static bool isLoopbackOrigin(const QString &origin);

private:
    QStringList m_extraOrigins;
    bool m_allowAny = false;
};
