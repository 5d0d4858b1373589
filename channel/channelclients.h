#pragma once

#include <QDebug>
#include <QList>

class QWebSocket;

// The pages connected to one channel, each served by a Client that owns its
// socket (its m_client) once setSocket() has handed it over.
template<typename Client>
class ChannelClients
{
public:
    ChannelClients() = default;
    ChannelClients(const ChannelClients &) = delete;
    ChannelClients &operator=(const ChannelClients &) = delete;
    ~ChannelClients() { clear(); }

    Client *adopt(QWebSocket *socket)
    {
        auto client = new Client;
        client->setSocket(socket);
        m_clients.append(client);
        return client;
    }

    // The page behind `socket` has left: its client lets the socket go by
    // deferred deletion and is destroyed. False when no client served it.
    bool release(QWebSocket *socket)
    {
        for (Client *client : qAsConst(m_clients)) {
            if (client->m_client != socket)
                continue;
            client->socketDisconnected();
            m_clients.removeAll(client);
            delete client;
            return true;
        }
        return false;
    }

    void clear()
    {
        const QList<Client *> clients = m_clients;
        for (Client *client : clients) {
            m_clients.removeAll(client);
            delete client;
        }
    }

    int size() const { return m_clients.size(); }
    bool isEmpty() const { return m_clients.isEmpty(); }
    const QList<Client *> &list() const { return m_clients; }

private:
    QList<Client *> m_clients;
};

template<typename Client>
QDebug operator<<(QDebug debug, const ChannelClients<Client> &clients)
{
    return debug << clients.list();
}
