#pragma once

#include "origin.h"

#include <QString>
#include <QStringList>

#include <memory>

class AllowedOrigins;

// Decides which web pages may open a WebSocket to the agent. A handshake
// without an Origin (a null text) comes from a native client; a blank Origin
// is foreign. Pages served from this machine (http or https on localhost,
// 127.0.0.1 or [::1], any port) are allowed; anything else only when listed
// exactly, or when "*" is listed.
class OriginPolicy
{
public:
    using Trust = Origin::Trust;

    explicit OriginPolicy(const QStringList &extraOrigins = {});
    // Consults `allowed` on every handshake, so that all copies of the policy
    // follow the list as the user changes it.
    explicit OriginPolicy(std::shared_ptr<const AllowedOrigins> allowed);

    bool isAllowed(const QString &origin) const;

    // The origin's own rules (origin.h), under the policy's name.
    static bool isLoopbackOrigin(const QString &origin) { return Origin::isLoopbackOrigin(origin); }
    static QString normalized(const QString &typed, QString *error = nullptr)
    {
        return Origin::normalized(typed, error);
    }
    static Trust trustOf(const QString &origin, QString *reason = nullptr)
    {
        return Origin::trustOf(origin, reason);
    }

private:
    QStringList m_extraOrigins;
    bool m_allowAny = false;
    std::shared_ptr<const AllowedOrigins> m_allowed;
};
