// What a peer sends on one connection to either HTTP server (the compile
// server, the agent's check page), served by the same code as a real
// connection: httplib's request parser under the bounded stream, with each
// server's own routes, guards and error answers. Headers, chunked and
// length-framed bodies, several requests in a row.
//
// Input: one byte choosing the server (bit 0: the check page), then the
// bytes the peer sends, after which it ends its side.
//
// The checks: every answer begins with a status line; the server closes
// the connection (else the run hangs); it answers no more requests than it
// keeps a connection for; and after a first request with a chunked body,
// which a proxy may frame differently, nothing more is answered.

#include "checkpageserver.h"
#include "compileserver.h"
#include "compilesettings.h"
#include "fuzzsupport.h"

#include <QByteArray>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::unique_ptr<CompileServer> g_compileServer;
std::unique_ptr<CheckPageServer> g_checkPage;

void fail(const char *what, const QByteArray &answer)
{
    std::fprintf(stderr, "http connection: %s\n%s\n", what, answer.left(2000).constData());
    std::abort();
}

bool writeAll(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return bytes;
        bytes.append(buffer, int(n));
    }
}

void check(const QByteArray &sent, const QByteArray &answer)
{
    if (!answer.isEmpty() && !answer.startsWith("HTTP/1.1 "))
        fail("an answer that does not begin with a status line", answer);
    const int answers = int(answer.count("HTTP/1.1 "));
    // httplib's own keep-alive bound is five requests a connection.
    if (answers > 5)
        fail("more answers than a connection may carry", answer);
    // A proxy may read a chunked body differently: nothing after it is
    // taken as a request.
    static const QRegularExpression chunked(
            QStringLiteral("\\r\\ntransfer-encoding:[ \\t]*[^ \\t\\r\\n]"),
            QRegularExpression::CaseInsensitiveOption);
    const int headEnd = sent.indexOf("\r\n\r\n");
    const QString head = QString::fromLatin1(sent.left(headEnd));
    if (headEnd >= 0 && head.contains(chunked) && answers > 1)
        fail("a request after a chunked one was answered", answer);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    FuzzSupport::initApplication(argc, argv);
    CompileSettings settings;
    settings.boards.clear(); // no compiler ever runs
    settings.warmUp = false;
    g_compileServer = std::make_unique<CompileServer>(settings);
    g_checkPage = std::make_unique<CheckPageServer>(QByteArray("{}"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    const bool checkPage = data[0] & 1;
    // The server reads and answers on its own thread, as on a real
    // connection; this one sends, ends its side, and reads every answer.
    std::thread server([&] {
        if (checkPage)
            g_checkPage->serveConnection(ends[1]);
        else
            g_compileServer->serveConnection(ends[1]);
    });
    writeAll(ends[0], data + 1, size - 1);
    ::shutdown(ends[0], SHUT_WR);
    const QByteArray answer = readAll(ends[0]);
    server.join();
    ::close(ends[0]);
    check(QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)), answer);
    return 0;
}
