#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

// Keeps web pages away from the compiler. A page on any site can post a form
// to 127.0.0.1, and one rebound by DNS can even read the answer; either could
// compile `#include "/home/..."` and read the user's files in the messages.
// So only requests naming a loopback host are served, and none that a
// browser marks as cross-origin.
class RequestGuard
{
public:
    // What a Host header names.
    struct Host
    {
        QString name;         // lower case; an IPv6 address without its brackets
        QHostAddress address; // null when the host is a name
        int port = -1;        // -1 when none is given
    };

    // The refusal message, or an empty string when the request may proceed.
    static QString refusal(const QStringList &hostHeaders, bool hasOrigin);

    // localhost, a 127.0.0.0/8 literal or [::1], each with an optional port.
    static bool isLoopbackHost(const QString &host);

    // A Host header as a browser writes it: a name, a dotted-quad IPv4 or a
    // bracketed IPv6 address, then an optional port a socket can have.
    // Anything else is nullopt, also numbers in the other forms resolvers
    // read as addresses (0x7f000001, 2130706433, 127.1, 0177.0.0.1).
    static std::optional<Host> parseHost(const QString &header);
};
