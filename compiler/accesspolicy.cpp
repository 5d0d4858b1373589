/*
 * Decides who may use the compile server, from the peer address, the headers and the configured
 * Rules. parseNetworks() turns settings text into networks, startProblem() vets the Rules, and the
 * constructor sorts the server's names and addresses into the lists that Host headers are matched
 * against. At run time peerRefusal() gives an early answer on the bare connection, and judge()
 * then tests each request by network, origin, host and token, stopping at the first refusal. The
 * members are set only in the constructor, and the judging methods are const.
 */
#include "accesspolicy.h"

#include "requestguard.h"

#include <QCryptographicHash>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QRegularExpression>

namespace {

QHostAddress plainAddress(const QString &text)
{
    QHostAddress address(text);
    // An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d.
    bool ok = false;
    const quint32 ipv4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(ipv4) : address;
}

} // namespace

AccessPolicy::AccessPolicy(const Rules &rules)
    : m_allowedClients(rules.allowedClients)
    , m_trustedProxies(rules.trustedProxies)
    , m_token(rules.token)
{
    // Entries that parse as an address are compared by value later, the rest as lower-case text.
    for (const QString &name : rules.serverNames) {
        const QHostAddress address(name);
        if (address.isNull())
            m_names.append(name.toLower());
        else
            m_addresses.append(plainAddress(name));
    }
    const QHostAddress listen(rules.listenAddress);
    if (listen == QHostAddress::AnyIPv4 || listen == QHostAddress::AnyIPv6) {
        // Any address of this machine, and its name, are what clients use.
        for (const QHostAddress &own : QNetworkInterface::allAddresses())
            m_addresses.append(plainAddress(own.toString()));
        m_names.append(QHostInfo::localHostName().toLower());
    } else {
        // If the listen setting is not an address this adds a null entry, which no Host can match,
        // since isAllowedHost() looks here only for non-null addresses.
        m_addresses.append(plainAddress(rules.listenAddress));
    }
}

// Each refusal sets both the text for the reply and the one-word reason, and leaves admitted at
// its default of false. Only the last lines admit, so a new test must go before them.
AccessPolicy::Decision AccessPolicy::judge(const Request &request) const
{
    Decision decision;
    const QHostAddress peer = plainAddress(request.peer);
    QHostAddress client = peer;
    // Forwarded headers from any other peer are ignored, and the peer itself stays the client.
    // Otherwise anyone could claim an address from the allowed networks.
    if (!request.forwarded.isEmpty() && inNetworks(peer, m_trustedProxies)) {
        // A proxy appends the address it saw; what comes before is the client's say.
        const QString last
                = QString::fromLatin1(request.forwarded.constLast()).split(QLatin1Char(',')).last();
        client = plainAddress(last.trimmed());
        if (client.isNull()) {
            decision.refusal = QStringLiteral("not allowed: the proxy %1 forwarded no client "
                                              "address the server can read")
                                       .arg(peer.toString());
            decision.reason = QStringLiteral("network");
            return decision;
        }
    }
    // Set before the remaining tests, so refusals from here on still name the client.
    decision.client = client.toString();
    // A trusted proxy's own requests (its health checks) forward nobody.
    const bool proxyItself = request.forwarded.isEmpty() && inNetworks(peer, m_trustedProxies);
    // An empty allow list means any client. The proxy's exemption covers this test only; its own
    // requests still face the origin, host and token tests.
    if (!proxyItself && !m_allowedClients.isEmpty() && !inNetworks(client, m_allowedClients)) {
        decision.refusal = outsideNetworks(decision.client);
        decision.reason = QStringLiteral("network");
        return decision;
    }
    // The mere presence of an Origin header refuses the request, whatever its value, which is why
    // Request carries only a flag.
    if (request.hasOrigin) {
        decision.refusal = RequestGuard::refusal({QStringLiteral("localhost")}, true);
        decision.reason = QStringLiteral("origin");
        return decision;
    }
    // The count is tested first because first() must not be called on an empty list. No Host
    // header, or two of them, is refused like a wrong one.
    if (request.hosts.size() != 1 || !isAllowedHost(request.hosts.first())) {
        decision.refusal = QStringLiteral(
                "forbidden host: the Host header does not name this compile server (localhost, "
                "its own addresses or a name in its server-names setting)");
        decision.reason = QStringLiteral("host");
        return decision;
    }
    if (request.needsToken && !m_token.isEmpty()) {
        if (request.tokens.isEmpty()) {
            decision.refusal = QStringLiteral(
                    "not allowed: this compile server needs a token; set compile-token-file "
                    "(or compile-token) in the agent's settings to the server's token");
            decision.reason = QStringLiteral("token");
            return decision;
        }
        // Two token headers are refused even if both hold the right token. A missing token has its
        // own text above but shares the counter word.
        if (request.tokens.size() != 1 || !tokensEqual(request.tokens.first(), m_token)) {
            decision.refusal = QStringLiteral(
                    "not allowed: the token does not match this compile server's; check "
                    "compile-token-file (or compile-token) in the agent's settings");
            decision.reason = QStringLiteral("token");
            return decision;
        }
    }
    decision.admitted = true;
    return decision;
}

// Trusted proxies pass here even when outside the allowed networks, because the client behind them
// is known only once the headers are read.
QString AccessPolicy::peerRefusal(const QString &peer) const
{
    const QHostAddress address = plainAddress(peer);
    if (m_allowedClients.isEmpty() || inNetworks(address, m_allowedClients)
        || inNetworks(address, m_trustedProxies))
        return {};
    return outsideNetworks(address.toString());
}

bool AccessPolicy::isTrustedProxy(const QString &peer) const
{
    return inNetworks(plainAddress(peer), m_trustedProxies);
}

QString AccessPolicy::outsideNetworks(const QString &client)
{
    return QStringLiteral("not allowed: this computer (%1) is not in the compile server's allowed "
                          "networks; its administrator can add it to allow-clients")
            .arg(client);
}

bool AccessPolicy::tokensEqual(const QByteArray &given, const QByteArray &expected)
{
    // Digests have one length, so the loop below runs the same for any input,
    // and no early exit tells how many leading bytes matched.
    const QByteArray a = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(expected, QCryptographicHash::Sha256);
    // A differing byte leaves bits set that later bytes cannot clear: 0x41 against 0x43 gives
    // 0x02, and OR keeps it to the end.
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    // An empty expected token matches nothing, not even an empty given one, although their digests
    // are equal.
    return difference == 0 && !expected.isEmpty();
}

// All or nothing: the first bad entry drops the networks already read. The error pointer is
// written without a test, so it must not be null. Input holding only blanks and commas gives an
// empty list, not nullopt.
std::optional<QList<AccessPolicy::Network>> AccessPolicy::parseNetworks(const QStringList &entries,
                                                                        QString *error)
{
    QList<Network> networks;
    for (const QString &entry : entries) {
        for (const QString &raw : entry.split(QLatin1Char(','))) {
            const QString text = raw.trimmed();
            if (text.isEmpty())
                continue;
            QString withPrefix = text;
            if (!text.contains(QLatin1Char('/')))
                withPrefix += text.contains(QLatin1Char(':')) ? QStringLiteral("/128")
                                                              : QStringLiteral("/32");
            const Network network = QHostAddress::parseSubnet(withPrefix);
            if (network.first.isNull() || network.second < 0) {
                *error = QStringLiteral("not a network: %1 (write it as 10.0.0.0/8 or an address)")
                                 .arg(text);
                return std::nullopt;
            }
            networks.append(network);
        }
    }
    return networks;
}

QString AccessPolicy::describe(const Rules &rules)
{
    const auto join = [](const QList<Network> &networks) {
        QStringList parts;
        for (const Network &network : networks)
            parts.append(network.first.toString() + QLatin1Char('/')
                         + QString::number(network.second));
        return parts.join(QLatin1Char(','));
    };
    QStringList parts;
    parts.append(rules.allowedClients.isEmpty()
                         ? QStringLiteral("clients: any that reach %1").arg(rules.listenAddress)
                         : QStringLiteral("clients: %1").arg(join(rules.allowedClients)));
    parts.append(rules.token.isEmpty() ? QStringLiteral("no token")
                                       : QStringLiteral("token needed"));
    if (!rules.serverNames.isEmpty())
        parts.append(QStringLiteral("names: %1").arg(rules.serverNames.join(QLatin1Char(','))));
    if (!rules.trustedProxies.isEmpty())
        parts.append(QStringLiteral("trusted proxies: %1").arg(join(rules.trustedProxies)));
    return parts.join(QStringLiteral("; "));
}

QString AccessPolicy::startProblem(const Rules &rules)
{
    // Only a literal address can count as loopback. A name such as "localhost" parses to a null
    // address and so needs allowed clients or a token like any other.
    const QHostAddress listen(rules.listenAddress);
    if (listen.isLoopback() || !rules.allowedClients.isEmpty() || !rules.token.isEmpty())
        return {};
    return QStringLiteral("--listen %1 is not a loopback address: say who may use the server with "
                          "--allow-clients NETWORKS (e.g. 10.0.0.0/8,192.168.1.0/24) and/or a "
                          "shared token (token-file=FILE), see the README's \"For a lab\"")
            .arg(rules.listenAddress);
}

bool AccessPolicy::isAllowedHost(const QString &host) const
{
    if (RequestGuard::isLoopbackHost(host))
        return true;
    const std::optional<RequestGuard::Host> named = RequestGuard::parseHost(host);
    if (!named)
        return false;
    // Both sides go through plainAddress(), so a mapped IPv6 spelling of an own IPv4 address
    // matches as well.
    if (!named->address.isNull())
        return m_addresses.contains(plainAddress(named->address.toString()));
    return m_names.contains(named->name);
}

// An empty list contains nobody. Callers for whom empty means everyone must test for that first,
// as judge() and peerRefusal() do.
bool AccessPolicy::inNetworks(const QHostAddress &address, const QList<Network> &networks)
{
    for (const Network &network : networks) {
        if (address.isInSubnet(network))
            return true;
    }
    return false;
}
