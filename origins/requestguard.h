#pragma once

#include <QString>
#include <QStringList>

// Keeps web pages away from the compiler. A page on any site can post a form
// to 127.0.0.1, and one rebound by DNS can even read the answer; either could
// compile `#include "/home/..."` and read the user's files in the messages.
// So only requests naming a loopback host are served, and none that a
// browser marks as cross-origin.
class RequestGuard
{
public:
    // The refusal message, or an empty string when the request may proceed.
    static QString refusal(const QStringList &hostHeaders, bool hasOrigin);

    // localhost, a 127.0.0.0/8 literal or [::1], each with an optional port.
    static bool isLoopbackHost(const QString &host);
};
