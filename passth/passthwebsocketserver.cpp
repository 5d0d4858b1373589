#include "passthwebsocketserver.h"

#include "freedmemory.h"
#include "passthsocketclient.h"
#include "settings.h"

#include <QDebug>

passthWebSocketServer::passthWebSocketServer(quint16 port)
    : passthWebSocketServer(port, optionsFor(Settings::current(), port))
{}

passthWebSocketServer::passthWebSocketServer(quint16 port,
                                             const WebSocketListener::Options &options)
    : ChannelServer(port, options)
    , m_pWebSocketServerPassth(listener())
{}

passthWebSocketServer::~passthWebSocketServer()
{
    qDebug("~passthWebSocketServer");
    passth_clients.clear();
    closeListener();
}

void passthWebSocketServer::acceptSocket(QWebSocket *socket)
{
    passth_clients.adopt(socket);
    qDebug() << "passth connection:" << passth_clients;
}

void passthWebSocketServer::releaseSocket(QWebSocket *socket)
{
    // What was queued for the page goes with its socket, by deferred deletion.
    if (passth_clients.release(socket))
        connect(socket, &QObject::destroyed, this, [] { FreedMemory::giveBack(); });
    qDebug() << "passth disconnect:" << passth_clients;
}
