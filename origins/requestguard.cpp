#include "requestguard.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace {

// Nothing, or a colon and a port number a socket can have.
bool isPortSuffix(const QString &rest)
{
    static const QRegularExpression port(
            QRegularExpression::anchoredPattern(QStringLiteral("(:([0-9]{1,5}))?")));
    const QRegularExpressionMatch match = port.match(rest);
    return match.hasMatch() && (match.capturedLength(2) == 0 || match.captured(2).toInt() <= 65535);
}

bool isLoopbackIpv4(const QString &text)
{
    // Dotted quad only: short forms such as 127.1 are not what a browser sends.
    static const QRegularExpression quad(QRegularExpression::anchoredPattern(
            QStringLiteral("127\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})")));
    const QRegularExpressionMatch match = quad.match(text);
    if (!match.hasMatch())
        return false;
    for (int i = 1; i <= 3; ++i) {
        if (match.captured(i).toInt() > 255)
            return false;
    }
    return true;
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
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        if (close < 0 || !isPortSuffix(host.mid(close + 1)))
            return false;
        // QHostAddress reads past trailing NULs; an address literal is only
        // hex digits, colons and dots.
        static const QRegularExpression literal(
                QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f:.]+")));
        if (!literal.match(host.mid(1, close - 1)).hasMatch())
            return false;
        const QHostAddress address(host.mid(1, close - 1));
        return address.protocol() == QAbstractSocket::IPv6Protocol
               && address == QHostAddress(QHostAddress::LocalHostIPv6);
    }
    const int colon = host.indexOf(QLatin1Char(':'));
    const QString name = colon < 0 ? host : host.left(colon);
    if (colon >= 0 && !isPortSuffix(host.mid(colon)))
        return false;
    return name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
           || isLoopbackIpv4(name);
}
