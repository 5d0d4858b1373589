#pragma once

#include <QTcpServer>

// A port that was free a moment ago. Another program may take it before the
// caller binds it, so a server the tests start is told port 0 and reports
// the port it bound; this is only for what must be chosen beforehand, as a
// port a test means to name in a file or compare with a reply.
inline quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}
