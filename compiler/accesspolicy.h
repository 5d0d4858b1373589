#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

// Who may use the compile server. On loopback with nothing configured that is
// this computer's own programs, as the request guard has it. For a lab the
// administrator names the client networks, a shared token, or both; a server
// on any other address with neither refuses to start. Behind a proxy the
// client is the address the proxy forwards, when the proxy is trusted.
class AccessPolicy
{
public:
    using Network = QPair<QHostAddress, int>;

    struct Request
    {
        QString peer;                // the socket's peer address
        QStringList hosts;           // every Host header
        bool hasOrigin = false;      // any Origin header
        QList<QByteArray> tokens;    // every token header
        QList<QByteArray> forwarded; // every X-Forwarded-For header
        bool needsToken = true;      // false for the operator's health and metrics views
    };

    struct Decision
    {
        bool admitted = false;
        QString client;  // whose request it is, for the per-client limit
        QString refusal; // the reply's text when refused
        QString reason;  // a word for the refusal counters: network, origin, host, token
    };

    // What the administrator configured.
    struct Rules
    {
        QString listenAddress;
        QList<Network> allowedClients; // empty: any client
        QList<Network> trustedProxies;
        QByteArray token; // empty: none needed
        QStringList serverNames;
    };

    explicit AccessPolicy(const Rules &rules);

    Decision judge(const Request &request) const;

    // Judged as soon as a peer connects, before its request is read: the
    // refusal text for a peer that is neither in the allowed networks nor a
    // trusted proxy, else an empty string. judge() still decides each request.
    QString peerRefusal(const QString &peer) const;
    bool isTrustedProxy(const QString &peer) const;

    // Compares in time that depends on neither token's bytes nor length.
    static bool tokensEqual(const QByteArray &given, const QByteArray &expected);

    // "10.0.0.0/8, 192.168.1.7" as networks; a bare address is a network of
    // one. nullopt with `error` set on a bad entry.
    static std::optional<QList<Network>> parseNetworks(const QStringList &entries, QString *error);
    // Who may use the server, in one line for the log at start.
    static QString describe(const Rules &rules);
    // Why the server must not start with these settings, or an empty string.
    static QString startProblem(const Rules &rules);

private:
    static QString outsideNetworks(const QString &client);
    bool isAllowedHost(const QString &host) const;
    static bool inNetworks(const QHostAddress &address, const QList<Network> &networks);

    QList<Network> m_allowedClients; // empty: every client
    QList<Network> m_trustedProxies;
    QByteArray m_token;              // empty: none needed
    QStringList m_names;             // lower case, without port
    QList<QHostAddress> m_addresses; // the server's own addresses a Host may name
};
