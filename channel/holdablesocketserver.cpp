/*
 * Wraps each accepted descriptor in a HoldableSocket and queues it as pending; one that cannot be
 * set up is dropped.
 */
#include "holdablesocketserver.h"

#include "holdablesocket.h"

void HoldableSocketServer::incomingConnection(qintptr descriptor)
{
    auto socket = new HoldableSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    addPendingConnection(socket);
}
