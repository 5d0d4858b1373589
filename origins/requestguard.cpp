#include "requestguard.h"

#include <QRegularExpression>

namespace {

// Four decimal numbers of at most 255 without leading zeros, the only form
// a browser sends; nullopt for anything else.
std::optional<QHostAddress> dottedQuad(const QString &text)
{
    static const QRegularExpression quad(QRegularExpression::anchoredPattern(
            QStringLiteral("(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\."
                           "(0|[1-9][0-9]{0,2})")));
    const QRegularExpressionMatch match = quad.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    quint32 value = 0;
    for (int i = 1; i <= 4; ++i) {
        const int part = match.captured(i).toInt();
        if (part > 255)
            return std::nullopt;
        value = value << 8 | quint32(part);
    }
    return QHostAddress(value);
}

// Whether a name's last label is a number, which makes resolvers and
// browsers read the whole name as an IPv4 address.
bool endsInNumber(const QString &name)
{
    static const QRegularExpression number(QRegularExpression::anchoredPattern(
            QStringLiteral("(?:.*\\.)?(?:[0-9]+|0[xX][0-9A-Fa-f]*)\\.?")));
    return number.match(name).hasMatch();
}

} // namespace

QString RequestGuard::refusal(const QStringList &hostHeaders, bool hasOrigin)
{
    if (hostHeaders.size() != 1 || !isLoopbackHost(hostHeaders.first()))
        return QStringLiteral("forbidden host");
    if (hasOrigin)
        return QStringLiteral("cross-origin requests are refused");
    return {};
}

bool RequestGuard::isLoopbackHost(const QString &host)
{
    const std::optional<Host> named = parseHost(host);
    if (!named)
        return false;
    if (named->address.protocol() == QAbstractSocket::IPv6Protocol)
        return named->address == QHostAddress(QHostAddress::LocalHostIPv6);
    if (!named->address.isNull())
        return named->address.isLoopback();
    return named->name == QLatin1String("localhost");
}

std::optional<RequestGuard::Host> RequestGuard::parseHost(const QString &header)
{
    // QHostAddress reads past trailing NULs; an address literal is only hex
    // digits, colons and dots, a name only letters, digits, dots and dashes.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
            QStringLiteral("(?:\\[([0-9A-Fa-f:.]+)\\]|([A-Za-z0-9.-]+))(?::([0-9]{1,5}))?")));
    const QRegularExpressionMatch match = form.match(header);
    if (!match.hasMatch())
        return std::nullopt;
    Host host;
    if (match.capturedLength(3) > 0) {
        host.port = match.captured(3).toInt();
        if (host.port > 65535)
            return std::nullopt;
    }
    if (match.capturedLength(1) > 0) {
        host.address = QHostAddress(match.captured(1));
        if (host.address.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        host.name = host.address.toString();
        return host;
    }
    host.name = match.captured(2).toLower();
    if (endsInNumber(host.name)) {
        const std::optional<QHostAddress> address = dottedQuad(host.name);
        if (!address)
            return std::nullopt;
        host.address = *address;
    }
    return host;
}
