#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

class BoundedHttpServer;
namespace httplib {
struct Request;
struct Response;
} // namespace httplib

class AllowedOrigins;
class DoctorSource;

// Serves the check page, a page a user opens to see whether the agent runs,
// which boards it sees, whether an upload works and what a board prints. The
// files come from the program's resources; the page then talks to the agent
// over its channels like any other page. Loopback only, and only requests that
// name a loopback host, so a page rebound by DNS cannot read it either.
//
// With `allowed`, the page also lists the pages allowed besides this
// computer's (GET /api/pages) and forgets the user's own (POST
// /api/pages/forget with {"origin": ...}), which only the check page itself
// may ask for.
//
// With a doctor, it also shows what the agent sees of each port (GET
// /api/doctor), runs the dry check (POST /api/doctor/check, the check page's
// own request only: it opens ports) and shows each open port's traffic (GET
// /api/flow).
class CheckPageServer
{
public:
    // How the server spends its threads on clients. Every connection serves
    // one request: with two workers, a connection a browser keeps open idle
    // would hold one of them. A client holds a worker at most `idleTimeout`
    // before its first byte and `requestTimeout` from there to its request's
    // last, however it drips its bytes; beyond `maxWaiting` waiting
    // connections new ones wait in the kernel's backlog (see CheckPagePool).
    struct Limits
    {
        int threads;
        int maxWaiting;
        std::chrono::seconds idleTimeout;         // for a connection's first byte
        std::chrono::milliseconds requestTimeout; // for the rest of its request
        std::chrono::milliseconds readTimeout;    // for each read and write
        std::size_t maxBody;                      // bytes; the page's requests are small JSON
    };
    static constexpr Limits kDefaultLimits{2,
                                           16,
                                           std::chrono::seconds(1),
                                           std::chrono::seconds(5),
                                           std::chrono::seconds(2),
                                           64 * 1024};

    // `agentJson` is served as /agent.json: what the page needs to find the
    // channels (their ports) and to show the version. `allowed`, when given,
    // lives on the main thread and must outlive the server.
    explicit CheckPageServer(const QByteArray &agentJson, AllowedOrigins *allowed = nullptr);
    CheckPageServer(const QByteArray &agentJson, AllowedOrigins *allowed, const Limits &limits);
    ~CheckPageServer();
    CheckPageServer(const CheckPageServer &) = delete;
    CheckPageServer &operator=(const CheckPageServer &) = delete;

    // Starts serving on 127.0.0.1:`port` (0: a free one, see port()) on a
    // thread of its own; false, with the reason in `error`, when the port
    // cannot be bound.
    bool start(quint16 port, QString *error);
    // The port it serves on, once started.
    quint16 port() const { return m_port; }
    // Before start(); `doctor` must outlive the server.
    void setDoctor(const DoctorSource *doctor);
    // GET /api/compile-boards answers what the compile server at host:port
    // says at its GET /boards: the boards it can compile for, and the cores
    // and libraries it found. The page cannot ask it itself, as the compile
    // server refuses every request that carries an Origin. Before start().
    void setCompileServer(const QString &host, quint16 port);
    QString url() const;
    // Serves one connected socket on the calling thread, then closes it;
    // for fuzzing.
    void serveConnection(int socket);

private:
    struct File
    {
        QByteArray type;
        QByteArray body;
    };
    void route();
    void routePages();
    QByteArray pagesJson() const;
    void forget(const httplib::Request &request, httplib::Response &response);
    void routeDoctor();
    void routeCompileBoards();

    // Hands a change of the allowed pages to the main thread and waits for
    // its outcome; the server's end wakes every waiter, so that the main
    // thread never waits for a thread that waits for it.
    struct Handoff;

    // Filled before the serving thread starts and only read afterwards.
    QHash<QString, File> m_files;
    std::unique_ptr<BoundedHttpServer> m_server;
    std::thread m_thread;
    std::atomic<bool> m_listening{false};
    quint16 m_port = 0;
    AllowedOrigins *m_allowed = nullptr;
    const DoctorSource *m_doctor = nullptr;
    QString m_compileHost;
    quint16 m_compilePort = 0;
    std::shared_ptr<Handoff> m_handoff;
    const Limits m_limits;
};
