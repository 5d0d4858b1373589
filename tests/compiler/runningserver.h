/*
 * Runs a compile server inside the test process: the constructor binds, starts the warm-up if
 * asked and serves on a second thread, callers reach it through the HTTP clients it makes, and the
 * destructor stops it and waits for that thread.
 */
#pragma once

#include "compileserver.h"
#include "compilesettings.h"

#include <httplib.h>

#include <memory>
#include <thread>

namespace compiletest {

// A CompileServer on a free loopback port, served on a thread of its own.
class RunningServer
{
public:
    enum class WarmUp { No, Yes };

    explicit RunningServer(CompileSettings settings, WarmUp warmUp = WarmUp::No)
        : m_server(withAnyPort(std::move(settings)))
        , m_port(m_server.bind())
    {
        if (warmUp == WarmUp::Yes)
            m_server.startWarmUp();
        // After a failed bind no thread starts, so tests check that port() is above zero before
        // they post.
        if (m_port > 0)
            m_thread = std::thread([this] { m_server.listen(); });
    }
    ~RunningServer()
    {
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    int port() const { return m_port; }
    CompileServer &server() { return m_server; }

    std::unique_ptr<httplib::Client> client() const
    {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
        client->set_read_timeout(120, 0);
        client->set_write_timeout(30, 0);
        return client;
    }

private:
    static CompileSettings withAnyPort(CompileSettings settings)
    {
        settings.port = 0;
        return settings;
    }

    // Declared first because m_port's initializer calls bind() on it.
    CompileServer m_server;
    int m_port;
    std::thread m_thread;
};

} // namespace compiletest
