#include "singleinstance.h"

#include "applog.h"

#include <QDebug>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace {

const QByteArray kShowRequest = QByteArrayLiteral("show\n");
const QByteArray kReloadOriginsRequest = QByteArrayLiteral("reload-origins\n");
// Longer than any request: more without a line end is nobody's request.
constexpr int kRequestMax = 64;

QString instanceFolder()
{
    // Per user: the runtime folder where there is one, else the temporary one.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    QDir().mkpath(folder);
    return folder;
}

} // namespace

SingleInstance::SingleInstance(const QString &key, QObject *parent)
    : QObject(parent)
    , m_path(instanceFolder() + QLatin1Char('/') + key)
    , m_socketName(m_path + QLatin1String(".socket"))
    , m_lockPath(m_path + QLatin1String(".lock"))
    , m_lock(m_lockPath)
{
    // Only a dead owner makes the lock stale, never its age: an agent runs for days.
    m_lock.setStaleLockTime(0);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

QString SingleInstance::keyFor(quint16 eventPort, quint16 passthPort)
{
    return QStringLiteral("boardlink-agent-%1-%2").arg(eventPort).arg(passthPort);
}

bool SingleInstance::claim()
{
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() == QLockFile::LockFailedError) {
            m_runningPid = lockHolder();
            return false;
        }
        // A folder we cannot write to must not keep the agent from starting.
        qCWarning(lcApp).noquote()
                << "cannot take the instance lock" << m_lockPath << "- running without one";
        return true;
    }
    // The lock is ours, so a socket file still there was left by a crash.
    QLocalServer::removeServer(m_socketName);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(m_socketName))
        qCWarning(lcApp).noquote() << "cannot listen on" << m_socketName << m_server.errorString();
    return true;
}

bool SingleInstance::askRunningToShow(int timeoutMs)
{
    return ask(kShowRequest, timeoutMs);
}

bool SingleInstance::askRunningToReloadOrigins(int timeoutMs)
{
    return ask(kReloadOriginsRequest, timeoutMs);
}

qint64 SingleInstance::lockHolder() const
{
    qint64 pid = 0;
    QString host, application;
    return m_lock.getLockInfo(&pid, &host, &application) ? pid : 0;
}

bool SingleInstance::ask(const QByteArray &request, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketName);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(request);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running agent closes the connection once it has read the request.
    return socket.state() == QLocalSocket::UnconnectedState
           || socket.waitForDisconnected(timeoutMs);
}

void SingleInstance::onConnection()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() >= kRequestMax)
                    socket->disconnectFromServer(); // no request of ours
                return;
            }
            const QByteArray request = socket->readLine(kRequestMax);
            if (request == kShowRequest)
                Q_EMIT showRequested();
            else if (request == kReloadOriginsRequest)
                Q_EMIT reloadOriginsRequested();
            socket->disconnectFromServer();
        });
    }
}
