// The Origin of a WebSocket handshake, as a page or any program on the
// network sends it, through the policy that decides whether it may connect.
//
// Input: the --allow-origin values and then the handshake's Origin, apart at
// each 0x1E; the last part is the Origin. Besides crashes, the policy's
// promises are checked: a loopback origin is exactly http(s)://host[:port] of
// a loopback host, and only a missing (null), a loopback or a listed origin
// passes; a blank one is foreign. The Origin's browser form, as a typed
// origin is stored, is a fixed point, and only a real origin may be offered
// to the user.

#include "fuzzsupport.h"
#include "originpolicy.h"

#include <QStringList>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char *what, const QString &origin)
{
    std::fprintf(stderr, "origin policy: %s: \"%s\"\n", what, qUtf8Printable(origin));
    std::abort();
}

void checkLoopbackShape(const QString &origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    const QString host = url.host();
    if (!url.isValid()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        fail("loopback origin with a scheme other than http(s)", origin);
    if (host != QLatin1String("localhost") && host != QLatin1String("127.0.0.1")
        && host != QLatin1String("::1"))
        fail("loopback origin naming another host", origin);
    if (!url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment())
        fail("loopback origin with more than scheme, host and port", origin);
    if (url.port() > 65535)
        fail("loopback origin with a port past 65535", origin);
}

void checkNormalForm(const QString &origin, bool loopback)
{
    QString error;
    const QString normal = OriginPolicy::normalized(origin, &error);
    if (normal.isNull() == error.isEmpty())
        fail("normalized gives neither a form nor a reason", origin);
    if (!normal.isNull() && OriginPolicy::normalized(normal) != normal)
        fail("normalizing twice changes the origin", origin);
    QString reason;
    const OriginPolicy::Trust trust = OriginPolicy::trustOf(origin, &reason);
    if ((trust == OriginPolicy::Trust::NotAskable) == reason.isEmpty())
        fail("trust without a reason, or a reason without a refusal", origin);
    if (trust != OriginPolicy::Trust::NotAskable && normal.isNull())
        fail("no origin, yet it may be allowed", origin);
    if (loopback && trust != OriginPolicy::Trust::Local)
        fail("a loopback origin not taken for this machine's own", origin);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    FuzzSupport::initApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> parts = FuzzSupport::splitParts(data, size, 6);
    const QString origin = QString::fromUtf8(parts.last());
    QStringList listed;
    for (int i = 0; i < parts.size() - 1; ++i)
        listed.append(QString::fromUtf8(parts.at(i)));

    const bool loopback = OriginPolicy::isLoopbackOrigin(origin);
    if (loopback)
        checkLoopbackShape(origin);
    checkNormalForm(origin, loopback);

    const OriginPolicy policy(listed);
    const bool allowed = policy.isAllowed(origin);
    bool any = false;
    bool exact = false;
    for (const QString &entry : qAsConst(listed)) {
        any = any || entry.trimmed() == QLatin1String("*");
        exact = exact || (!entry.trimmed().isEmpty() && entry.trimmed() == origin);
    }
    const bool expected = origin.isNull() || any || loopback || exact;
    if (allowed != expected)
        fail(allowed ? "origin let in although neither loopback nor listed"
                     : "origin refused although loopback or listed",
             origin);
    // The default policy, as the agent runs without --allow-origin.
    if (OriginPolicy().isAllowed(origin) != (origin.isNull() || loopback))
        fail("default policy disagrees with the loopback rule", origin);
    return 0;
}
