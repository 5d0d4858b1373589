#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

namespace httplib {
class Server;
}

// Serves the check page, a page a user opens to see whether the agent runs,
// which boards it sees, whether an upload works and what a board prints. The
// files come from the program's resources; the page then talks to the agent
// over its channels like any other page. Loopback only, and only requests that
// name a loopback host, so a page rebound by DNS cannot read it either.
class CheckPageServer
{
public:
    // `agentJson` is served as /agent.json: what the page needs to find the
    // channels (their ports) and to show the version.
    explicit CheckPageServer(const QByteArray &agentJson);
    ~CheckPageServer();
    CheckPageServer(const CheckPageServer &) = delete;
    CheckPageServer &operator=(const CheckPageServer &) = delete;

    // Starts serving on 127.0.0.1:`port` on a thread of its own; false, with
    // the reason in `error`, when the port cannot be bound.
    bool start(quint16 port, QString *error);
    QString url() const;

private:
    struct File
    {
        QByteArray type;
        QByteArray body;
    };
    void route();

    // Filled before the serving thread starts and only read afterwards.
    QHash<QString, File> m_files;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_listening{false};
    quint16 m_port = 0;
};
