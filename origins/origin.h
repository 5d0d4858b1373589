#pragma once

#include <QString>

// What an origin text is, on its own: plain functions of one origin, which
// both the origin policy and the allowed-pages store use.
namespace Origin {

// How far an origin can be trusted: this machine's own pages are allowed
// anyway; a page whose content cannot be changed on the way (https, or
// http from this computer) may be offered to the user; anything else
// only an administrator can list.
enum class Trust { Local, Askable, NotAskable };

// Served from this machine: http or https on localhost, 127.0.0.1 or
// [::1], any port, in a browser's exact form.
bool isLoopbackOrigin(const QString &origin);

// `typed` in the form a browser sends: scheme and host in lower case, an
// international host name in ASCII, no default port, nothing after the
// port. "null" stays "null". A null text with `error` set when `typed`
// is no origin (user info, a path, a query or a fragment included).
QString normalized(const QString &typed, QString *error = nullptr);
// `reason` says in words why an origin is NotAskable.
Trust trustOf(const QString &origin, QString *reason = nullptr);

} // namespace Origin
