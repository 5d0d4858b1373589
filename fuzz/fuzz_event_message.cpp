// Page messages on the event channel through the client's handling, on a
// client without a connection, so replies go nowhere.
//
// Input: up to 8 messages apart at each 0x1E. A "burnToboard" for a board the
// agent knows starts an upload job on its own thread; its compile request goes
// to a loopback port that is bound but never listens, so it is refused at once
// and nothing leaves this machine. Each job is seen to its result before the
// next message, and before the client goes, so no thread outlives its input
// (a command that replaced a running job would block the main thread until the
// job's 6 s compile wait ran out).

#include "eventsocketclient.h"
#include "fuzzsupport.h"
#include "portsource.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace {

// One port the scanner would list, so an Uno command can name a known port.
class FixedPortSource : public PortSource
{
public:
    QList<PortInfo> ports() const override
    {
        return {PortInfo{
                QStringLiteral("ttyFUZZ0"), QStringLiteral("/dev/ttyFUZZ0"), 0x2341, 0x0043}};
    }
};

// A loopback port nobody can listen on while this process lives: bound, never
// listening, so a connection to it is refused.
quint16 closedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("closed loopback port");
        std::abort();
    }
    return ntohs(address.sin_port);
}

// Lets the job's compile reply and result arrive; a job that never ends is a hang.
void awaitJob(const eventSocketClient &client)
{
    QTimer wake; // the job's thread posts nothing when it ends: look again soon
    wake.start(1);
    const QDeadlineTimer deadline(20000);
    while (client.jobRunning()) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "upload job still running after 20 s\n");
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    FuzzSupport::processPendingEvents();
}

// What every client's uploads run with: a compile server nobody answers at
// and no avrdude.
Settings g_settings;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    FuzzSupport::initApplication(argc, argv);
    static QTemporaryDir buildDir;
    g_settings.compileHost = QStringLiteral("127.0.0.1");
    g_settings.compilePort = closedLoopbackPort();
    g_settings.buildDir = buildDir.path();
    g_settings.arduinoPath = buildDir.filePath(QStringLiteral("no-arduino"));
    PortSource::setInstance(std::make_shared<FixedPortSource>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    eventSocketClient client;
    client.setSettings(g_settings);
    for (const QByteArray &message : FuzzSupport::splitParts(data, size, 8)) {
        client.processTextMessage(QString::fromUtf8(message));
        awaitJob(client);
    }
    return 0;
}
