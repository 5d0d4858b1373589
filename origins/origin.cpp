/*
 * Brings an origin to one spelling and judges whether a user may allow it. normalized() parses the
 * text strictly, refuses whatever holds more than scheme, host and port, and rebuilds the rest
 * with originText(), so that equal origins become equal texts. trustOf() normalises first and then
 * sorts the result by scheme and host. The functions keep no state between calls.
 */
#include "origin.h"

#include <QHostAddress>
#include <QUrl>

namespace {

// The -1 for other schemes is also what QUrl::port() gives when the text names no port, so in
// normalized() both cases end without one.
int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("http"))
        return 80;
    if (scheme == QLatin1String("https"))
        return 443;
    return -1;
}

// A name or address that always means this computer.
bool isLoopbackHost(const QString &host)
{
    return host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))
           || QHostAddress(host).isLoopback();
}

// scheme://host[:port], an IPv6 address in brackets; no port for -1.
QString originText(const QString &scheme, const QString &host, int port)
{
    QString text = scheme + QLatin1String("://")
                   + (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                      : host);
    if (port != -1)
        text += QLatin1Char(':') + QString::number(port);
    return text;
}

// The null text is the sign of failure that callers test with isNull().
QString refuse(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return QString();
}

} // namespace

namespace Origin {

bool isLoopbackOrigin(const QString &origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    // QUrl gives an IPv6 host without its brackets, hence the plain "::1" below; originText() puts
    // them back.
    const QString host = url.host();
    if (host != QLatin1String("localhost") && host != QLatin1String("127.0.0.1")
        && host != QLatin1String("::1"))
        return false;
    // An origin is exactly scheme://host[:port]; rebuilding it from its parts
    // and comparing whole texts rules out user info, paths and odd spellings.
    return originText(scheme, host, url.port()) == origin;
}

QString normalized(const QString &typed, QString *error)
{
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return refuse(error, QStringLiteral("an empty text is no origin"));
    // The four letters "null" are a valid result here and not a null QString, so isNull() is false
    // for them.
    if (text.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("null");
    const QString shape
            = QStringLiteral("an origin is scheme://host[:port], e.g. https://ide.example");
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return refuse(error, QStringLiteral("\"%1\" is no origin: %2").arg(text, shape));
    const QString scheme = url.scheme().toLower();
    // In ASCII, as a browser sends an international name.
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    if (scheme.isEmpty() || host.isEmpty())
        return refuse(error, QStringLiteral("\"%1\" is no origin: %2").arg(text, shape));
    if (!url.userInfo().isEmpty() || url.authority().contains(QLatin1Char('@')))
        return refuse(error, QStringLiteral("\"%1\" is no origin: it holds a user name").arg(text));
    // A lone slash is let through and dropped, since originText() writes no path.
    if (!url.path().isEmpty() && url.path() != QLatin1String("/"))
        return refuse(error,
                      QStringLiteral("\"%1\" is no origin: it has a path; %2").arg(text, shape));
    if (url.hasQuery() || url.hasFragment())
        return refuse(error,
                      QStringLiteral("\"%1\" is no origin: it has a query or a fragment; %2")
                              .arg(text, shape));
    const int port = url.port();
    return originText(scheme, host, port == defaultPort(scheme) ? -1 : port);
}

Trust trustOf(const QString &origin, QString *reason)
{
    const auto notAskable = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return Trust::NotAskable;
    };
    const QString text = origin.trimmed();
    if (text.isEmpty())
        return notAskable(QStringLiteral("a blank Origin is no browser's and names no page"));
    if (text == QLatin1String("*"))
        return notAskable(QStringLiteral("\"*\" stands for every page on every site"));
    QString error;
    const QString normal = normalized(text, &error);
    if (normal.isNull())
        return notAskable(error);
    if (normal == QLatin1String("null"))
        return notAskable(QStringLiteral("the origin \"null\" is what pages opened from a file or "
                                         "in a sandbox send, so it names no one page"));
    if (isLoopbackOrigin(normal))
        return Trust::Local;
    const QUrl url(normal, QUrl::StrictMode);
    if (url.scheme() == QLatin1String("https"))
        return Trust::Askable;
    if (url.scheme() == QLatin1String("http")) {
        if (isLoopbackHost(url.host()))
            return Trust::Askable;
        return notAskable(QStringLiteral("its page comes over plain http from another computer, "
                                         "so anyone on the network path can change it"));
    }
    return notAskable(QStringLiteral("only https pages and pages served from this computer can "
                                     "be allowed, not %1: pages")
                              .arg(url.scheme()));
}

} // namespace Origin
