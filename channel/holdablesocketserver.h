#pragma once

#include <QTcpServer>

// A listening socket whose accepted connections are HoldableSockets.
class HoldableSocketServer : public QTcpServer
{
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;

protected:
    void incomingConnection(qintptr descriptor) override;
};
