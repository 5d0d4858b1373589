/*
 * Runs one channel's listener and keeps the connected pages with their origins. A new connection
 * is recorded, handed to acceptSocket() and then announced by pagesChanged; a disconnect removes
 * the record, calls releaseSocket() and announces the shorter list. The derived server takes over
 * the sockets, while m_pages uses its pointers only to find an entry again.
 */
#include "channelserver.h"

#include "settings.h"

#include <QStringList>
#include <QWebSocket>

ChannelServer::ChannelServer(quint16 port, const WebSocketListener::Options &options)
{
    WebSocketListener::Options withPort = options;
    withPort.port = port;
    m_listener = new WebSocketListener(QStringLiteral("Echo Server"), withPort, this);
    connect(m_listener, &WebSocketListener::originRefused, this, &ChannelServer::originRefused);
    // A listener that failed is kept all the same, as serverPort() and listenFailure() still read
    // from it.
    if (m_listener->isListening()) {
        connect(m_listener,
                &WebSocketListener::newConnection,
                this,
                &ChannelServer::onNewConnection);
        connect(m_listener, &WebSocketListener::closed, this, &ChannelServer::closed);
    }
}

ChannelServer::~ChannelServer()
{
    // Runs after the derived destructor, when acceptSocket() and releaseSocket() have no override
    // left to call.
    closeListener();
}

quint16 ChannelServer::serverPort() const
{
    return m_listener->serverPort();
}

bool ChannelServer::isListening() const
{
    return m_listener->isListening();
}

QString ChannelServer::urls() const
{
    QStringList urls;
    const QList<QHostAddress> addresses = m_listener->listeningAddresses();
    for (const QHostAddress &address : addresses) {
        // Brackets keep an IPv6 address's own colons apart from the one before the port.
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                     ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                     : address.toString();
        urls.append(QStringLiteral("ws://%1:%2").arg(host).arg(serverPort()));
    }
    return urls.join(QLatin1String(" and "));
}

QString ChannelServer::listenFailure(quint16 port) const
{
    return QStringLiteral("cannot listen on port %1 (%2): another program, or another copy of "
                          "boardlink started with other settings, probably holds it")
            .arg(port)
            .arg(m_listener->errorString());
}

WebSocketListener::Options ChannelServer::optionsFor(const Settings &settings, quint16 port)
{
    WebSocketListener::Options options;
    options.addresses = settings.listenAddresses;
    options.port = port;
    // The allowedOrigins count only when no allowedList is set.
    options.originPolicy = settings.allowedList ? OriginPolicy(settings.allowedList)
                                                : OriginPolicy(settings.allowedOrigins);
    options.maxMessageSize = settings.maxMessageSize;
    return options;
}

void ChannelServer::closeListener()
{
    m_listener->close();
}

void ChannelServer::onNewConnection()
{
    QWebSocket *socket = m_listener->nextPendingConnection();
    if (!socket)
        return;
    connect(socket, &QWebSocket::disconnected, this, &ChannelServer::onSocketDisconnected);
    // Recorded before acceptSocket(), so that pageOrigins() already includes the page while the
    // derived server takes it over.
    m_pages.append({socket, socket->origin()});
    acceptSocket(socket);
    Q_EMIT pagesChanged(pageOrigins());
}

void ChannelServer::onSocketDisconnected()
{
    // sender() names the socket only while its signal is being delivered; without one there is
    // nothing to release.
    auto socket = qobject_cast<QWebSocket *>(sender());
    if (!socket)
        return;
    for (int i = 0; i < m_pages.size(); ++i) {
        if (m_pages.at(i).first == socket) {
            m_pages.removeAt(i);
            break;
        }
    }
    // The entry is gone by now, so pageOrigins() lists only the pages that remain. The derived
    // server may let the socket go in this call, so it is not used afterwards.
    releaseSocket(socket);
    Q_EMIT pagesChanged(pageOrigins());
}

QStringList ChannelServer::pageOrigins() const
{
    QStringList origins;
    for (const auto &page : m_pages)
        origins.append(page.second);
    return origins;
}
