#pragma once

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
    // How far an origin can be trusted: this machine's own pages are allowed
    // anyway; a page whose content cannot be changed on the way (https, or
    // http from this computer) may be offered to the user; anything else
    // only an administrator can list.
    enum class Trust { Local, Askable, NotAskable };

    explicit OriginPolicy(const QStringList &extraOrigins = {});
    // Consults `allowed` on every handshake, so that all copies of the policy
    // follow the list as the user changes it.
    explicit OriginPolicy(std::shared_ptr<const AllowedOrigins> allowed);

    bool isAllowed(const QString &origin) const;

    static bool isLoopbackOrigin(const QString &origin);

    // `typed` in the form a browser sends: scheme and host in lower case, an
    // international host name in ASCII, no default port, nothing after the
    // port. "null" stays "null". A null text with `error` set when `typed`
    // is no origin (user info, a path, a query or a fragment included).
    static QString normalized(const QString &typed, QString *error = nullptr);
    // `reason` says in words why an origin is NotAskable.
    static Trust trustOf(const QString &origin, QString *reason = nullptr);

private:
    QStringList m_extraOrigins;
    bool m_allowAny = false;
    std::shared_ptr<const AllowedOrigins> m_allowed;
};
