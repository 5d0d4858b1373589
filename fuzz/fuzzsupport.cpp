/*
 * Sets up the one Qt application a fuzz process runs in, cuts raw inputs into parts and drains the
 * main thread's events, which needs the application to exist first.
 */
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QEvent>

#include <cstdio>
#include <cstdlib>

namespace FuzzSupport {

namespace {

bool g_log = false;

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (g_log || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
}

} // namespace

void initApplication(int *argc, char ***argv)
{
    // Qt keeps a reference to argc: both must outlive the application.
    static int qtArgc = 1;
    static char *qtArgv[] = {argc && *argc > 0 ? (*argv)[0] : const_cast<char *>("fuzz"), nullptr};
    g_log = qEnvironmentVariableIsSet("BOARDLINK_FUZZ_LOG");
    // Installed before the application is created, so messages from its construction are filtered
    // too.
    qInstallMessageHandler(quietHandler);
    static QCoreApplication *app = new QCoreApplication(qtArgc, qtArgv);
    Q_UNUSED(app)
}

QList<QByteArray> splitParts(const uint8_t *data, size_t size, int maxParts)
{
    // Wraps the fuzzer's buffer without copying.
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                     int(qMin<size_t>(size, INT_MAX)));
    QList<QByteArray> parts;
    int start = 0;
    while (parts.size() < maxParts) {
        // Empty input still yields one empty part, so callers may take first() or last(); with
        // maxParts 2, "a", "b" and "c" give "a" and "b".
        const int end = input.indexOf('\x1e', start);
        // A deep copy: the fuzzer's buffer goes once the call returns.
        parts.append(QByteArray(input.constData() + start, (end < 0 ? input.size() : end) - start));
        if (end < 0)
            break;
        start = end + 1;
    }
    return parts;
}

void processPendingEvents()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // processEvents leaves deferred deletions alone, so those its handlers requested need this
    // second pass.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace FuzzSupport
