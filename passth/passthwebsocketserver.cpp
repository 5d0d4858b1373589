/*
 * Gives each accepted page socket a client with the server's flow limits and drops that client
 * when its socket is released. The limits are members, read anew for each page.
 */
#include "passthwebsocketserver.h"

#include "passthlog.h"

#include "freedmemory.h"
#include "passthsocketclient.h"
#include "settings.h"

#include <QDebug>

passthWebSocketServer::passthWebSocketServer(quint16 port)
    : passthWebSocketServer(port, optionsFor(Settings(), port))
{}

passthWebSocketServer::passthWebSocketServer(quint16 port,
                                             const WebSocketListener::Options &options)
    : ChannelServer(port, options)
    , m_pWebSocketServerPassth(listener())
{}

passthWebSocketServer::passthWebSocketServer(const Settings &settings)
    : passthWebSocketServer(settings.passthPort, optionsFor(settings, settings.passthPort))
{
    // The delegated constructor has left the defaults here; acceptSocket() hands these values to
    // the clients.
    m_maxQueuedBytes = settings.maxQueuedBytes;
    m_stalledPageSeconds = settings.stalledPageSeconds;
}

passthWebSocketServer::~passthWebSocketServer()
{
    qCDebug(lcPassth, "~passthWebSocketServer");
    // Done here rather than in the base, whose destructor could no longer reach this class's
    // overrides.
    passth_clients.clear();
    closeListener();
}

void passthWebSocketServer::acceptSocket(QWebSocket *socket)
{
    // Set at adoption, before the page can open a port.
    passth_clients.adopt(socket)->setFlow(m_maxQueuedBytes, m_stalledPageSeconds);
    qCDebug(lcPassth) << "passth connection:" << passth_clients;
}

void passthWebSocketServer::releaseSocket(QWebSocket *socket)
{
    // What was queued for the page goes with its socket, by deferred deletion.
    if (passth_clients.release(socket))
        connect(socket, &QObject::destroyed, this, [] { FreedMemory::giveBack(); });
    qCDebug(lcPassth) << "passth disconnect:" << passth_clients;
}
