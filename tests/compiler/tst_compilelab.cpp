/*
 * Tests the compile server from its access rules and its queue up to whole processes behind
 * HAProxy. The policy, token and queue tests call the classes directly, while the others start a
 * server and talk raw HTTP to it through exchange(), whose source address decides which computer
 * the server sees. Tests of waiting use a gate: a board command that loops until a file exists, so
 * compiles stay under way until the test writes that file. What the server is doing meanwhile is
 * read from /metrics through Exposition, and in the proxy test from HAProxy's stats socket through
 * serverStates(). Many steps depend on order: a gate is opened once the refusals are in, and
 * threads are joined before their replies are read.
 */
#include "accesspolicy.h"
#include "compilequeue.h"
#include "compileserver.h"
#include "compilesettings.h"
#include "compiletestfolders.h"
#include "compiletesthelpers.h"
#include "freeport.h"
#include "logcapture.h"
#include "runningserver.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <thread>

using namespace compiletest;

namespace {

// Starts with 'c' and ends in 'f'. tokenComparison_data() overwrites those two bytes with 'd' and
// 'e', so another value must keep differing from them there, and must stay longer than the 16
// bytes its prefix row takes.
const QByteArray kToken = "class-7b-0123456789abcdef";

struct Reply
{
    // Stays 0 when the status line holds no number, so such an answer matches no expected status.
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// One request from a given loopback source address (127.0.0.2 stands in for
// a pupil's desktop), on a connection of its own.
std::optional<Reply> exchange(const QString &source,
                              quint16 port,
                              const QByteArray &method,
                              const QByteArray &path,
                              const QList<QPair<QByteArray, QByteArray>> &headers,
                              const QByteArray &body = {})
{
    // The socket belongs to the calling thread and is driven by blocking waits, without an event
    // loop. That is what lets the tests call this from plain std::threads.
    QTcpSocket socket;
    // Binding before connecting fixes the address the server sees as its peer. No port is given,
    // so the system picks a free one and several requests can come from one address at once.
    if (!socket.bind(QHostAddress(source)))
        return std::nullopt;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return std::nullopt;
    // The read loop below ends when the server closes the connection, not by counting body bytes,
    // so the request has to ask for that close.
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nConnection: close\r\n";
    // Headers go out as given, in order and with repeats. HTTP/1.1 needs a Host, and the caller
    // has to supply it.
    for (const auto &header : headers)
        request += header.first + ": " + header.second + "\r\n";
    // A GET gets no Content-Length even when a body is passed, as peersOverHttp() does in its GET
    // rows.
    if (method == "POST")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    socket.write(request);
    QByteArray bytes;
    // The minute applies to each wait, not to the whole answer. It has to outlast the time a
    // compile is held at a gate or in the line.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(60000))
        bytes += socket.readAll();
    // Bytes that came together with the close are still in the buffer when the loop ends; without
    // this read a short answer could be lost.
    bytes += socket.readAll();
    // Without a blank line there is no complete header block. An empty result therefore stands for
    // a failed bind, a failed connect or an answer cut off in its headers, and callers check it
    // before reading the status.
    const int end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    // Splitting at the line feed leaves a carriage return on the end of each line but the last;
    // trimmed() takes it off the header values.
    QList<QByteArray> lines = bytes.left(end).split('\n');
    Reply reply;
    // "HTTP/1.1 200 OK" splits into three parts and value(1) is "200". value() gives an empty
    // array when the part is missing, where at() would assert.
    reply.status = lines.takeFirst().split(' ').value(1).toInt();
    for (const QByteArray &line : lines) {
        // The first colon ends the name, so a value such as "localhost:8888" keeps its own. Lines
        // with no colon, or with nothing before it, are dropped.
        const int colon = line.indexOf(':');
        // "Retry-After: 5" is stored as "retry-after" with "5". A header sent twice keeps its last
        // value.
        if (colon > 0)
            reply.headers.insert(line.left(colon).trimmed().toLower(),
                                 line.mid(colon + 1).trimmed());
    }
    // Skips the four bytes of the blank line. The rest is taken as it came: a chunked body is not
    // decoded, and one shorter than its Content-Length is not noticed.
    reply.body = bytes.mid(end + 4);
    return reply;
}

// HAProxy's view of a backend's servers, from its stats socket's "show servers
// state": each server's name and operational state (0 stopped, 2 running).
// Empty when the socket does not answer.
QMap<QByteArray, int> serverStates(quint16 statsPort, const QByteArray &backend)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, statsPort);
    if (!socket.waitForConnected(10000))
        return {};
    // HAProxy answers one command on such a connection and then closes it, which ends the loop
    // below. Every query therefore needs a new connection.
    socket.write("show servers state " + backend + "\n");
    QByteArray bytes;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        bytes += socket.readAll();
    bytes += socket.readAll();
    // Filled from the header line. The lines before it find no srv_name in the empty list and are
    // passed over.
    QList<QByteArray> columns;
    QMap<QByteArray, int> states;
    for (const QByteArray &line : bytes.split('\n')) {
        // simplified() drops a trailing blank or a carriage return that would otherwise add a
        // field and make the count differ from the header's.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (line.startsWith("# ")) {
            // The header reads "# be_id be_name ...", so its first field is the "#" alone.
            // Dropping it gives each column name the same index as its value in the rows.
            columns = fields.mid(1);
            continue;
        }
        // Columns are found by name, so the lookup does not depend on their position in the table.
        const int name = columns.indexOf("srv_name");
        const int state = columns.indexOf("srv_op_state");
        // Also drops the empty line at the end, which splits into one empty field. The equal sizes
        // keep both at() calls in range.
        if (name >= 0 && state >= 0 && fields.size() == columns.size())
            states.insert(fields.at(name), fields.at(state).toInt());
    }
    return states;
}

// The headers of a form post to the server under the name localhost. Without a token the token
// header is left out altogether, which is not the same request as one with an empty header.
QList<QPair<QByteArray, QByteArray>> formHeaders(const QByteArray &token = {})
{
    QList<QPair<QByteArray, QByteArray>> headers{{"Host", "localhost"},
                                                 {"Content-Type", formType()}};
    if (!token.isEmpty())
        headers.append(qMakePair(QByteArray("X-Boardlink-Token"), token));
    return headers;
}

// A small reader of the Prometheus text format: every line a comment or a
// sample `name{label="value",...} number`, every sample of a family whose
// TYPE came first. Samples are keyed by name and their labels as written.
struct Exposition
{
    // A key looks like boardlink_compiles_total{board="copy",outcome="ok"}. The label text is part
    // of it, so a lookup must give the labels in the order the server writes them.
    QMap<QString, double> samples;
    QMap<QString, QString> types;
    // Empty when the text was well formed. Each new problem overwrites the one before, so it names
    // the last one found.
    QString error;

    // Parsing goes on after a bad line, so samples can be filled although error is set. A caller
    // that cares about the format has to look at error itself.
    static Exposition parse(const QByteArray &text)
    {
        // Group 1 is the name, 2 the label block with its braces, 3 the labels inside and 4 the
        // number. The pattern is anchored to the whole line, so a sample followed by a timestamp
        // does not match. Label values may hold escaped quotes, backslashes and line feeds.
        static const QRegularExpression sample(QRegularExpression::anchoredPattern(
                QStringLiteral("([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{((?:[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^"
                               "\"\\\\\\n]|\\\\.)*\",?)*)\\})? (-?[0-9.eE+-]+|\\+Inf|NaN)")));
        static const QRegularExpression type(QRegularExpression::anchoredPattern(
                QStringLiteral("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) "
                               "(counter|gauge|histogram|summary|untyped)")));
        Exposition out;
        // The format wants a line feed after the last line too, so a text cut off in the middle of
        // a line is reported.
        if (!text.endsWith('\n'))
            out.error = QStringLiteral("no line end at the end");
        for (const QString &line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
            // Splitting a text that ends in a line feed leaves one empty string at the end.
            if (line.isEmpty())
                continue;
            if (line.startsWith(QLatin1String("# TYPE"))) {
                const QRegularExpressionMatch match = type.match(line);
                // A family may be declared once. The second TYPE line for the same name is
                // reported just like a malformed one.
                if (!match.hasMatch() || out.types.contains(match.captured(1)))
                    out.error = QStringLiteral("bad TYPE line: ") + line;
                out.types.insert(match.captured(1), match.captured(2));
                continue;
            }
            // HELP lines and other comments are skipped unchecked.
            if (line.startsWith(QLatin1Char('#')))
                continue;
            const QRegularExpressionMatch match = sample.match(line);
            if (!match.hasMatch()) {
                out.error = QStringLiteral("not a sample: ") + line;
                continue;
            }
            QString family = match.captured(1);
            // A histogram's samples carry a suffix its TYPE line does not have:
            // boardlink_compile_duration_seconds_bucket belongs to
            // boardlink_compile_duration_seconds. The last part is cut only when the shorter name
            // was declared a histogram, so a counter ending in _total keeps its full name.
            if (out.types.value(family.section(QLatin1Char('_'), 0, -2))
                == QLatin1String("histogram"))
                family = family.section(QLatin1Char('_'), 0, -2);
            // Types are added as their lines are read, so a family missing at this point has no
            // TYPE line above its sample.
            if (!out.types.contains(family))
                out.error = QStringLiteral("sample before its TYPE: ") + line;
            // Group 2 is empty for a sample without labels, and the key is then the bare name. The
            // same key seen again replaces the earlier value.
            out.samples.insert(match.captured(1) + match.captured(2), match.captured(4).toDouble());
        }
        return out;
    }
};

// Reads the metrics as the local computer, so it suits servers that admit 127.0.0.1. The parser's
// error is not looked at here, and a sample that is missing reads as 0 through value().
std::optional<Exposition> metrics(quint16 port)
{
    const auto reply = exchange(
            QStringLiteral("127.0.0.1"), port, "GET", "/metrics", {{"Host", "localhost"}});
    if (!reply || reply->status != 200)
        return std::nullopt;
    return Exposition::parse(reply->body);
}

// A child that is killed and reaped when the test ends, however it ends.
struct ProcessKiller
{
    // unique_ptr calls its deleter for a non-null pointer only, so process needs no check.
    void operator()(QProcess *process) const
    {
        if (process->state() != QProcess::NotRunning) {
            // Killing alone returns at once. The wait lets the child end and be reaped before the
            // QProcess goes away.
            process->kill();
            process->waitForFinished(10000);
        }
        // This deleter replaces the default one, so it has to free the object as well.
        delete process;
    }
};
using ProcessGuard = std::unique_ptr<QProcess, ProcessKiller>;

} // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase() first; a slot
// ending in _data fills the rows for its namesake. Every test over HTTP starts a server of its
// own, so counters begin at zero and exact totals can be compared.
class tst_CompileLab : public QObject, protected CompileTestFolders
{
    Q_OBJECT
private slots:
    void initTestCase();
    void policy_data();
    void policy();
    void tokenComparison_data();
    void tokenComparison();
    void peersOverHttp_data();
    void peersOverHttp();
    void busyAnswers_data();
    void busyAnswers();
    void ownWorkWaitsItsTurn();
    void coldBoardWaitsInTheLine();
    void malformedRequests_data();
    void malformedRequests();
    void health_data();
    void health();
    void metricsText();
    void behindHaproxy();
};

void tst_CompileLab::initTestCase()
{
    // When initTestCase() fails, Qt Test runs none of the test functions, so a missing folder is
    // reported once here instead of as a row of failed compiles.
    QVERIFY(m_buildCache.isValid());
    QVERIFY(m_scratch.isValid());
}

void tst_CompileLab::policy_data()
{
    // Each row gives the server's settings, then the request, then the expected decision, and its
    // values must follow the order of these columns. Qt Test stores a plain string literal as a
    // QString, so a value for a QByteArray column has to be written as a QByteArray.
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("networks"); // allow-clients
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QString>("names");   // server-names
    QTest::addColumn<QString>("proxies"); // trusted-proxies
    QTest::addColumn<QString>("peer");
    // One entry for each Host header of the request, so a row can send two.
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<QByteArray>("sent"); // the token header; empty: none
    // The forwarded address list as the peer sends it; empty: none.
    QTest::addColumn<QByteArray>("forwarded");
    QTest::addColumn<bool>("origin");
    QTest::addColumn<bool>("needsToken"); // false for /healthz and /metrics
    QTest::addColumn<QString>("refusal"); // how the text begins; empty: admitted
    // The address the decision must name, for refusals too. It is empty where the proxy passed on
    // nothing that is an address.
    QTest::addColumn<QString>("client");

    const QString loop = QStringLiteral("127.0.0.1");
    const QString any = QStringLiteral("0.0.0.0");
    const QStringList labHost{QStringLiteral("compile.lab:8888")};
    const QString lab = QStringLiteral("compile.lab");
    const QString notIn = QStringLiteral("not allowed: this computer (");
    const QString badHost = QStringLiteral("forbidden host");
    const QString noToken = QStringLiteral("not allowed: this compile server needs a token");
    const QString wrongToken = QStringLiteral("not allowed: the token does not match");
    const QByteArray none;
    const QString nobody;

    // clang-format off
    QTest::newRow("desktop: the agent on this computer")
            << loop << nobody << none << nobody << nobody << loop << QStringList{"localhost:8888"}
            << none << none << false << true << QString() << loop;
    QTest::newRow("desktop: a foreign Host")
            << loop << nobody << none << nobody << nobody << loop << QStringList{"example.com"}
            << none << none << false << true << badHost << loop;
    // Ports end at 65535, so 99999 makes the whole Host bad although the address before it is
    // right.
    QTest::newRow("desktop: a port no socket has")
            << loop << nobody << none << nobody << nobody << loop << QStringList{"127.0.0.1:99999"}
            << none << none << false << true << badHost << loop;
    QTest::newRow("desktop: the address as one number")
            << loop << nobody << none << nobody << nobody << loop << QStringList{"0x7f000001"}
            << none << none << false << true << badHost << loop;
    QTest::newRow("lab: its own address in a short form")
            << "127.0.0.5" << "127.0.0.0/8" << none << nobody << nobody << loop
            << QStringList{"0x7f000005"} << none << none << false << true << badHost << loop;
    // The same Host with port 8888 is admitted in "its own listen address as Host" below, so here
    // the port alone causes the refusal.
    QTest::newRow("lab: its own address with a port no socket has")
            << "10.0.0.5" << "10.0.0.0/8" << none << nobody << nobody << "10.1.2.3"
            << QStringList{"10.0.0.5:99999"} << none << none << false << true << badHost
            << "10.1.2.3";
    QTest::newRow("desktop: an Origin")
            << loop << nobody << none << nobody << nobody << loop << QStringList{"localhost"}
            << none << none << true << true << QString("cross-origin requests are refused") << loop;
    QTest::newRow("lab: a desktop in the network")
            << any << "10.0.0.0/8" << none << lab << nobody << "10.1.2.3" << labHost
            << none << none << false << true << QString() << "10.1.2.3";
    QTest::newRow("lab: a desktop in the second network")
            << any << "10.0.0.0/8, 192.168.1.0/24" << none << lab << nobody << "192.168.1.200"
            << labHost << none << none << false << true << QString() << "192.168.1.200";
    QTest::newRow("lab: a computer outside the networks")
            << any << "10.0.0.0/8" << none << lab << nobody << "192.168.1.7" << labHost
            << none << none << false << true << notIn + "192.168.1.7)" << "192.168.1.7";
    QTest::newRow("lab: an IPv4 peer on a dual-stack socket")
            << "::" << "10.0.0.0/8" << none << lab << nobody << "::ffff:10.1.2.3" << labHost
            << none << none << false << true << QString() << "10.1.2.3";
    // The configured name is the bare address, while a Host header carries an IPv6 address in
    // brackets so that the port can follow it.
    QTest::newRow("lab: an IPv6 network")
            << "::" << "fd00::/8" << none << "fd00::1" << nobody << "fd00::5"
            << QStringList{"[fd00::1]:8888"} << none << none << false << true << QString()
            << "fd00::5";
    QTest::newRow("lab: a Host that is not one of its names")
            << any << "10.0.0.0/8" << none << lab << nobody << "10.1.2.3"
            << QStringList{"other.lab:8888"} << none << none << false << true << badHost
            << "10.1.2.3";
    QTest::newRow("lab: names in any letter case")
            << any << "10.0.0.0/8" << none << lab << nobody << "10.1.2.3"
            << QStringList{"COMPILE.Lab"} << none << none << false << true << QString()
            << "10.1.2.3";
    // Each header alone would pass. Two are refused even when they agree, so there is no question
    // which of them counts.
    QTest::newRow("lab: two Host headers")
            << any << "10.0.0.0/8" << none << lab << nobody << "10.1.2.3"
            << QStringList{"compile.lab", "compile.lab"} << none << none << false << true << badHost
            << "10.1.2.3";
    QTest::newRow("lab: an Origin from an allowed desktop")
            << any << "10.0.0.0/8" << none << lab << nobody << "10.1.2.3" << labHost
            << none << none << true << true << QString("cross-origin requests are refused")
            << "10.1.2.3";
    QTest::newRow("lab: its own listen address as Host")
            << "10.0.0.5" << "10.0.0.0/8" << none << nobody << nobody << "10.1.2.3"
            << QStringList{"10.0.0.5:8888"} << none << none << false << true << QString()
            << "10.1.2.3";
    QTest::newRow("lab: another address as Host")
            << "10.0.0.5" << "10.0.0.0/8" << none << nobody << nobody << "10.1.2.3"
            << QStringList{"10.0.0.6:8888"} << none << none << false << true << badHost
            << "10.1.2.3";
    QTest::newRow("token: the right one")
            << any << nobody << kToken << lab << nobody << "10.9.9.9" << labHost
            << kToken << none << false << true << QString() << "10.9.9.9";
    QTest::newRow("token: none sent")
            << any << nobody << kToken << lab << nobody << "10.9.9.9" << labHost
            << none << none << false << true << noToken << "10.9.9.9";
    QTest::newRow("token: a wrong one")
            << any << nobody << kToken << lab << nobody << "10.9.9.9" << labHost
            << kToken + "x" << none << false << true << wrongToken << "10.9.9.9";
    // A comparison that stopped at the end of the shorter value would let this one in.
    QTest::newRow("token: its prefix")
            << any << nobody << kToken << lab << nobody << "10.9.9.9" << labHost
            << kToken.left(kToken.size() - 1) << none << false << true << wrongToken << "10.9.9.9";
    QTest::newRow("token: not needed for health and metrics")
            << any << nobody << kToken << lab << nobody << "10.9.9.9" << labHost
            << none << none << false << false << QString() << "10.9.9.9";
    // Not needing the token lifts the token check alone: the peer must still be in an allowed
    // network.
    QTest::newRow("token and networks: health from outside the networks")
            << any << "10.0.0.0/8" << kToken << lab << nobody << "172.16.0.1" << labHost
            << none << none << false << false << notIn + "172.16.0.1)" << "172.16.0.1";
    QTest::newRow("token and networks: a desktop with the token")
            << any << "10.0.0.0/8" << kToken << lab << nobody << "10.1.1.1" << labHost
            << kToken << none << false << true << QString() << "10.1.1.1";
    QTest::newRow("proxy: forwards a desktop")
            << loop << "10.0.0.0/8" << none << lab << "127.0.0.1" << loop << labHost
            << none << QByteArray("10.4.4.4") << false << true << QString() << "10.4.4.4";
    QTest::newRow("proxy: only the address it appended counts")
            << loop << "10.0.0.0/8" << none << lab << "127.0.0.1" << loop << labHost
            << none << QByteArray("6.6.6.6, 10.4.4.4") << false << true << QString() << "10.4.4.4";
    QTest::newRow("proxy: forwards an outsider")
            << loop << "10.0.0.0/8" << none << lab << "127.0.0.1" << loop << labHost
            << none << QByteArray("203.0.113.9") << false << true << notIn + "203.0.113.9)"
            << "203.0.113.9";
    // "unknown" is not an address, so there is no client to name and the refusal names the proxy
    // instead.
    QTest::newRow("proxy: forwards no address")
            << loop << "10.0.0.0/8" << none << lab << "127.0.0.1" << loop << labHost
            << none << QByteArray("unknown") << false << true
            << QString("not allowed: the proxy 127.0.0.1") << QString();
    QTest::newRow("proxy: its own health check")
            << loop << "10.0.0.0/8" << kToken << lab << "127.0.0.1" << loop << labHost
            << none << none << false << false << QString() << loop;
    // The same request as in the row above but for needsToken. The refusal is about the token, not
    // the network.
    QTest::newRow("proxy: its own compile still needs the token")
            << loop << "10.0.0.0/8" << kToken << lab << "127.0.0.1" << loop << labHost
            << none << none << false << true << noToken << loop;
    QTest::newRow("no proxy: a forwarded address is not believed")
            << any << "10.0.0.0/8" << none << lab << "127.0.0.1" << "10.1.1.1" << labHost
            << none << QByteArray("10.2.2.2") << false << true << QString() << "10.1.1.1";
    // clang-format on
}

void tst_CompileLab::policy()
{
    QFETCH(QString, listen);
    QFETCH(QString, networks);
    QFETCH(QByteArray, token);
    QFETCH(QString, names);
    QFETCH(QString, proxies);
    QFETCH(QString, peer);
    QFETCH(QStringList, hosts);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, forwarded);
    QFETCH(bool, origin);
    QFETCH(bool, needsToken);
    QFETCH(QString, refusal);
    QFETCH(QString, client);

    // No server is started: the row's settings are turned into access rules and judge() is asked
    // about one request.
    CompileSettings s;
    s.listenAddress = listen;
    QString error;
    // Rows without networks pass an empty string, which has to parse to a result as well, or the
    // check below fails and nothing can be dereferenced.
    const auto allowed = AccessPolicy::parseNetworks({networks}, &error);
    const auto trusted = AccessPolicy::parseNetworks({proxies}, &error);
    QVERIFY2(allowed && trusted, qPrintable(error));
    s.allowedClients = *allowed;
    s.trustedProxies = *trusted;
    s.token = token;
    // No name must give an empty list, not a list holding one empty name.
    s.serverNames = names.isEmpty() ? QStringList() : QStringList{names};
    // Each row has to be a configuration without a start problem; otherwise it fails here, before
    // any request is judged.
    QCOMPARE(AccessPolicy::startProblem(s.accessRules()), QString());

    AccessPolicy::Request request;
    request.peer = peer;
    request.hosts = hosts;
    request.hasOrigin = origin;
    // An empty column stands for a header that was not sent, so the list stays empty rather than
    // holding an empty value.
    if (!sent.isEmpty())
        request.tokens.append(sent);
    if (!forwarded.isEmpty())
        request.forwarded.append(forwarded);
    request.needsToken = needsToken;
    const AccessPolicy::Decision decision = AccessPolicy(s.accessRules()).judge(request);
    QCOMPARE(decision.admitted, refusal.isEmpty());
    // Every text starts with the empty string, so for admitted rows the first half proves nothing.
    // The second half then demands that the decision has no refusal text at all.
    QVERIFY2(decision.refusal.startsWith(refusal)
                     && decision.refusal.isEmpty() == refusal.isEmpty(),
             qPrintable(decision.refusal));
    if (!decision.admitted)
        QVERIFY(!decision.reason.isEmpty());
    QCOMPARE(decision.client, client);
}

void tst_CompileLab::tokenComparison_data()
{
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("equal");
    QByteArray first = kToken;
    // Writing to the copy detaches it, so kToken keeps its value. Here 'c' becomes 'd', and in the
    // other copy the final 'f' becomes 'e'.
    first[0] = 'd';
    QByteArray last = kToken;
    last[last.size() - 1] = 'e';
    QTest::newRow("the same") << kToken << kToken << true;
    QTest::newRow("first byte differs") << first << kToken << false;
    QTest::newRow("last byte differs") << last << kToken << false;
    QTest::newRow("a prefix") << kToken.left(16) << kToken << false;
    QTest::newRow("longer") << kToken + "0" << kToken << false;
    QTest::newRow("empty") << QByteArray() << kToken << false;
    // Two empty values are the same bytes and must still not count as equal. Otherwise a request
    // without a token would match a server that has none configured.
    QTest::newRow("nothing configured") << QByteArray() << QByteArray() << false;
}

void tst_CompileLab::tokenComparison()
{
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, expected);
    QFETCH(bool, equal);
    QCOMPARE(AccessPolicy::tokensEqual(given, expected), equal);
}

void tst_CompileLab::peersOverHttp_data()
{
    // A server that admits only 127.0.0.2 with the token: the peer address is
    // the socket's, not anything the request says.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("logged"); // the request's log line, or the connection's

    const QString pupil = QStringLiteral("127.0.0.2");
    const QString other = QStringLiteral("127.0.0.1");
    // The copy board returns the sketch as its image, so the body is "sketch" and the log line
    // says 6 bytes.
    QTest::newRow("a pupil with the token")
            << pupil << QByteArray("POST") << QByteArray("/compiler") << kToken << 200
            << QByteArray("sketch") << QString("POST /compiler 200 image 6 bytes");
    // The address passes the network check and the token check fails. The log line can name the
    // method and path, because the request was read by then.
    QTest::newRow("a pupil without the token")
            << pupil << QByteArray("POST") << QByteArray("/compiler") << QByteArray() << 403
            << QByteArray("not allowed: this compile server needs a token")
            << QString("POST /compiler 403 refused 127.0.0.2 (token)");
    // The right token does not help an address outside the networks. The log speaks of a
    // connection, not of a request: this refusal comes before the request is read.
    QTest::newRow("another computer with the token")
            << other << QByteArray("POST") << QByteArray("/compiler") << kToken << 403
            << QByteArray("not allowed: this computer (127.0.0.1) is not in the compile "
                          "server's allowed networks")
            << QString("connection 403 refused 127.0.0.1 (network)");
    QTest::newRow("health from a pupil, no token")
            << pupil << QByteArray("GET") << QByteArray("/healthz") << QByteArray() << 200
            << QByteArray("ready") << QString("GET /healthz 200 ready");
    QTest::newRow("metrics from another computer")
            << other << QByteArray("GET") << QByteArray("/metrics") << QByteArray() << 403
            << QByteArray("not allowed: this computer (127.0.0.1)")
            << QString("connection 403 refused 127.0.0.1 (network)");
}

void tst_CompileLab::peersOverHttp()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, token);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QString, logged);

    QTemporaryDir temp;
    CompileSettings s = settings(temp.path());
    QString error;
    s.allowedClients = *AccessPolicy::parseNetworks({QStringLiteral("127.0.0.2")}, &error);
    s.token = kToken;
    RunningServer server(s);
    QVERIFY(server.port() > 0);
    // Has to exist before the request is sent, or the request's log line could be missed.
    LogCapture log;
    const auto reply = exchange(source,
                                quint16(server.port()),
                                method,
                                path,
                                formHeaders(token),
                                QByteArray::fromStdString(formBody("copy", "sketch")));
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QVERIFY2(reply->body.startsWith(answer), reply->body.constData());
    // The log line may come a moment after the answer, so it is polled for. filter() keeps the
    // lines that contain the text, so a prefix such as a time does not matter.
    QTRY_VERIFY2_WITH_TIMEOUT(!log.lines().filter(logged).isEmpty(), qPrintable(logged), 10000);
}

void tst_CompileLab::busyAnswers_data()
{
    // Requests are sent one after another from the given source addresses
    // while every compile waits at a gate; the refused ones must be answered
    // before the gate opens, the others after.
    QTest::addColumn<int>("slotCount");
    QTest::addColumn<int>("maxQueue");
    // With 0 the computers in these rows still get their compiles in, so it does not mean a share
    // of none.
    QTest::addColumn<int>("maxPerClient");
    QTest::addColumn<int>("queueTimeoutMs");
    QTest::addColumn<QStringList>("sources");
    // One status for each source, at the same index, so both lists must have the same length.
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QByteArray>("busy"); // how each 503's text begins

    // The first compile takes the only slot, the second the only place in the line, and the third
    // finds both taken. The text gives both numbers.
    QTest::newRow("line full")
            << 1 << 1 << 0 << 60000 << QStringList{"127.0.0.2", "127.0.0.3", "127.0.0.4"}
            << QList<int>{200, 200, 503}
            << QByteArray("busy: all 1 compile slots are in use and 1 compiles wait");
    QTest::newRow("one computer's share")
            << 2 << 4 << 1 << 60000 << QStringList{"127.0.0.2", "127.0.0.2", "127.0.0.3"}
            << QList<int>{200, 503, 200}
            << QByteArray("busy: this computer (127.0.0.2) already has 1 compiles under way");
    // The wait of 1500 ms is longer than the second one compile is taken to last, so the request
    // is let into the line and refused when its time is up. The text gives the time in seconds, as
    // 1.5 s.
    QTest::newRow("waited too long")
            << 1 << 4 << 0 << 1500 << QStringList{"127.0.0.2", "127.0.0.3"} << QList<int>{200, 503}
            << QByteArray("busy: no compile slot came free within 1.5 s");
    // One compile takes a second until the server has timed some: a wait of
    // 300 ms cannot be enough.
    QTest::newRow("the line would take too long")
            << 1 << 4 << 0 << 300 << QStringList{"127.0.0.2", "127.0.0.3"} << QList<int>{200, 503}
            << QByteArray("busy: all 1 compile slots are in use and 0 compiles wait");
}

void tst_CompileLab::busyAnswers()
{
    QFETCH(int, slotCount);
    QFETCH(int, maxQueue);
    QFETCH(int, maxPerClient);
    QFETCH(int, queueTimeoutMs);
    QFETCH(QStringList, sources);
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, busy);

    QTemporaryDir temp;
    QTemporaryDir gateDir;
    // Only the path is made here. The file must not exist until the test opens the gate, as the
    // board's command loops while it is missing.
    const QString gate = gateDir.filePath(QStringLiteral("open"));
    CompileSettings s = settings(temp.path());
    s.maxConcurrent = slotCount;
    s.maxQueue = maxQueue;
    s.maxPerClient = maxPerClient;
    s.queueTimeoutMs = queueTimeoutMs;
    // After the gate the command copies the sketch to out.bin, so each image equals the sketch
    // that was sent and an answer can be matched to its request. arg() fills in the gate's path
    // and leaves the names in braces for the server.
    s.boards.insert(QStringLiteral("gated"),
                    {QStringLiteral("sh -c \"until [ -e %1 ]; do sleep 0.05; done;"
                                    " cp {sketch_file} {output_dir}/out.bin\"")
                             .arg(gate),
                     QStringLiteral("out.bin"),
                     {gateDir.path()}});
    RunningServer server(s);
    QVERIFY(server.port() > 0);
    const quint16 port = quint16(server.port());

    // Given its full size before the threads start and not resized after, so each thread can write
    // its own element without a lock.
    std::vector<std::optional<Reply>> replies(size_t(sources.size()));
    std::vector<std::thread> requests;
    std::atomic<int> answered{0};
    // Counts the requests that have arrived, each as compiling, waiting or answered. In the "line
    // full" row the three requests end up as 1 + 1 + 1. The -1 for unreadable metrics equals no
    // expected count, so the polling goes on.
    const auto underWay = [&] {
        const auto now = metrics(port);
        return now ? int(now->samples.value("boardlink_compile_slots_in_use")
                         + now->samples.value("boardlink_compile_queue_length"))
                               + answered
                   : -1;
    };
    for (int i = 0; i < sources.size(); ++i) {
        // i is captured by value because the loop changes it while the thread runs; the rest is
        // shared by reference and outlives the threads.
        requests.emplace_back([&, i] {
            replies[size_t(i)] = exchange(sources[i],
                                          port,
                                          "POST",
                                          "/compiler",
                                          formHeaders(),
                                          QByteArray::fromStdString(formBody(
                                                  "gated", "sketch " + QByteArray::number(i))));
            ++answered;
        });
        // Waits until request i has been counted before the next is sent. Without this the threads
        // could arrive in any order and the expected statuses would not belong to their sources.
        QTRY_COMPARE_WITH_TIMEOUT(underWay(), i + 1, 20000);
    }
    // An exact match: every refused request has its answer while the gate is shut, and no other
    // request has one yet.
    QTRY_COMPARE_WITH_TIMEOUT(int(answered), int(statuses.count(503)), 20000);
    QVERIFY(writeFile(gate, QByteArray()));
    // The replies are read by this thread only after all joins, when no thread writes to them any
    // more.
    for (std::thread &request : requests)
        request.join();

    for (int i = 0; i < sources.size(); ++i) {
        const auto &reply = replies[size_t(i)];
        QVERIFY(reply);
        QCOMPARE(reply->status, statuses[i]);
        if (statuses[i] == 503) {
            QVERIFY2(reply->body.startsWith(busy), reply->body.constData());
            // A missing header gives an empty value, which converts to 0 and fails here too.
            QVERIFY(reply->headers.value("retry-after").toInt() >= 1);
        } else {
            // Each request must get the image of its own sketch, though the compiles were under
            // way together.
            QCOMPARE(reply->body, "sketch " + QByteArray::number(i));
        }
    }
    const auto after = metrics(port);
    QVERIFY(after);
    // The server was started for this row alone, so its totals must equal the row's expected
    // statuses exactly.
    QCOMPARE(after->samples.value(R"(boardlink_compiles_total{board="gated",outcome="busy"})"),
             double(statuses.count(503)));
    QCOMPARE(after->samples.value(R"(boardlink_compiles_total{board="gated",outcome="ok"})"),
             double(statuses.count(200)));
}

void tst_CompileLab::ownWorkWaitsItsTurn()
{
    // The warm-up's compile (no client) is never turned away: a page's
    // compile that came after it gives up at the longest wait, the warm-up's
    // still waits, and gets the slot when it comes free.
    CompileQueue queue({1, 2, 0, std::chrono::milliseconds(2500)});
    // Held in an optional so that reset() can give the slot back at a chosen moment while the
    // queue lives on.
    std::optional<CompileQueue::Slot> held(queue.acquire(QStringLiteral("10.0.0.1")));
    QVERIFY(*held);
    std::atomic<bool> ownServed{false};
    std::thread own([&] {
        // An empty client name marks the server's own work. acquire() blocks this thread until a
        // slot comes free, and the slot is given back when the lambda ends.
        const CompileQueue::Slot slot = queue.acquire(QString());
        ownServed = bool(slot);
    });
    // The server's own compile must be in the line before the page's compile comes; only then does
    // the test show that the one who came later gives up first.
    QTRY_COMPARE_WITH_TIMEOUT(queue.waiting(), 1, 10000);
    // Blocks the test itself until the longest wait is over.
    const CompileQueue::Slot page = queue.acquire(QStringLiteral("10.0.0.2"));
    QVERIFY(!page);
    QVERIFY2(page.refusal().startsWith(QLatin1String("busy: no compile slot came free within")),
             qPrintable(page.refusal()));
    // The compile without a client has waited longer than the page's by now, so it is past the
    // longest wait too and still in the line.
    QCOMPARE(queue.waiting(), 1);
    QVERIFY(!ownServed);
    // The slot must be given back before the join: the thread ends once it has been served, and it
    // waits for this very slot.
    held.reset();
    own.join();
    QVERIFY(ownServed);
    QCOMPARE(queue.inUse(), 0);
}

void tst_CompileLab::coldBoardWaitsInTheLine()
{
    // Compiles for a board whose build cache is not filled yet run one at a
    // time; while they wait for that they are in the line like any other:
    // bounded, timed out and counted.
    QTemporaryDir temp;
    // An empty cache folder of its own keeps the board cold, whatever other tests have compiled.
    QTemporaryDir cache;
    CompileSettings s = settings(temp.path());
    s.buildCacheDir = cache.path();
    // Two slots, although the cold board uses one at a time. The second has to be free for the
    // other board's compile further down.
    s.maxConcurrent = 2;
    s.maxQueue = 2;
    s.queueTimeoutMs = 2000;
    // The gate lies in the board's own build cache folder, which the test reaches as "cold/gate"
    // under buildCacheDir.
    s.boards.insert(QStringLiteral("cold"),
                    {QStringLiteral("sh -c \"until [ -e {build_cache}/gate ]; do sleep 0.05; done;"
                                    " cp {sketch_file} {output_dir}/out.bin\""),
                     QStringLiteral("out.bin")});
    RunningServer server(s);
    QVERIFY(server.port() > 0);
    const quint16 port = quint16(server.port());
    // -1 when the metrics cannot be read, so a failed request is not taken for an empty line.
    const auto gauge = [port](const char *name) {
        const auto now = metrics(port);
        return now ? int(now->samples.value(name)) : -1;
    };

    // Of the six, one compiles, two wait and three are turned away. So 3 answers come at once, 5
    // after the longest wait and the sixth when the gate opens.
    const int sent = 6;
    std::vector<std::optional<Reply>> replies(sent);
    std::vector<std::thread> requests;
    std::atomic<int> answered{0};
    // All six go out without waiting for each other, so any of them may be the one that compiles.
    // The end of the test therefore counts the successes instead of looking at an index.
    for (int i = 0; i < sent; ++i) {
        requests.emplace_back([&, i] {
            replies[size_t(i)] = exchange(
                    QStringLiteral("127.0.0.1"),
                    port,
                    "POST",
                    "/compiler",
                    formHeaders(),
                    QByteArray::fromStdString(formBody("cold", "sketch " + QByteArray::number(i))));
            ++answered;
        });
    }
    // One compiles; two wait behind it, counted; the rest are turned away.
    QTRY_COMPARE_WITH_TIMEOUT(int(answered), sent - 3, 20000);
    // A compile that waits for the cold board holds no slot, so 1 of the 2 is in use. Both gauges
    // have to be read before the two waiting compiles time out after 2 s.
    QCOMPARE(gauge("boardlink_compile_slots_in_use"), 1);
    QCOMPARE(gauge("boardlink_compile_queue_length"), 2);
    // The two waiting give up at the longest wait.
    QTRY_COMPARE_WITH_TIMEOUT(int(answered), sent - 1, 20000);
    QCOMPARE(gauge("boardlink_compile_queue_length"), 0);
    // Another board is not held up meanwhile.
    const auto other = exchange(QStringLiteral("127.0.0.1"),
                                port,
                                "POST",
                                "/compiler",
                                formHeaders(),
                                QByteArray::fromStdString(formBody("copy", "warm")));
    QVERIFY(other);
    QCOMPARE(other->status, 200);
    // From here on the file stays, so the compile that was held finishes and a later one for this
    // board does not stop at the gate.
    QVERIFY(writeFile(cache.filePath(QStringLiteral("cold/gate")), QByteArray()));
    for (std::thread &request : requests)
        request.join();
    int ok = 0;
    for (const auto &reply : replies) {
        QVERIFY(reply);
        QVERIFY2(reply->status == 200 || reply->status == 503, reply->body.constData());
        if (reply->status == 503)
            QVERIFY2(reply->body.startsWith("busy: "), reply->body.constData());
        ok += reply->status == 200;
    }
    // The five others got a 503: three for the full line and two for waiting too long.
    QCOMPARE(ok, 1);
    // Once warm, its compiles run side by side.
    const auto warm = exchange(QStringLiteral("127.0.0.1"),
                               port,
                               "POST",
                               "/compiler",
                               formHeaders(),
                               QByteArray::fromStdString(formBody("cold", "again")));
    QVERIFY(warm);
    QCOMPARE(warm->status, 200);
}

void tst_CompileLab::malformedRequests_data()
{
    // A server for 127.0.0.2 behind the trusted proxy 127.0.0.3; each row's
    // bytes go out at once on one connection.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer"); // how the first answer's body begins

    const QByteArray longLine = "X-Long: " + QByteArray(9000, 'a') + "\r\n";
    // A complete request with a forwarded address that is allowed. If the server read on after the
    // malformed request in front, this one would get an answer of its own.
    const QByteArray hidden = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n"
                              "X-Forwarded-For: 127.0.0.2\r\n\r\n";
    // 120 fields are over the limit of 100, but with 8 to 10 bytes each they come to 1090 bytes,
    // far below 64 KiB. The row therefore tests the number of fields and not their size.
    QByteArray manyFields;
    for (int i = 0; i < 120; ++i)
        manyFields += "X-" + QByteArray::number(i) + ": v\r\n";
    // The same long line gets a 400 in the row below. Here the answer is 403, which shows that the
    // address is judged before the headers are read.
    QTest::newRow("an outsider is refused before its request is read")
            << "127.0.0.1"
            << "GET /healthz HTTP/1.1\r\nHost: localhost\r\n" + longLine + "\r\n"
            << 403 << QByteArray("not allowed: this computer (127.0.0.1) is not in");
    QTest::newRow("a request hidden behind a malformed one from the proxy")
            << "127.0.0.3"
            << "GET /healthz HTTP/1.1\r\nHost: localhost\r\n" + longLine + "\r\n" + hidden << 400
            << QByteArray("bad request");
    QTest::newRow("too many header fields")
            << "127.0.0.2"
            << "GET /healthz HTTP/1.1\r\nHost: localhost\r\n" + manyFields + "\r\n"
            << 431 << QByteArray("request headers too large: at most 100 header fields and 64 KiB");
    // The header is there with nothing in it. Its presence is what counts, not its value.
    QTest::newRow("an empty Origin")
            << "127.0.0.2"
            << QByteArray("GET /healthz HTTP/1.1\r\nHost: localhost\r\nOrigin:\r\n\r\n") << 403
            << QByteArray("cross-origin requests are refused");
    QTest::newRow("a Host with a port no socket has")
            << "127.0.0.2" << QByteArray("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:99999\r\n\r\n")
            << 403 << QByteArray("forbidden host");
}

void tst_CompileLab::malformedRequests()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);

    QTemporaryDir temp;
    CompileSettings s = settings(temp.path());
    QString error;
    s.allowedClients = *AccessPolicy::parseNetworks({QStringLiteral("127.0.0.2")}, &error);
    s.trustedProxies = *AccessPolicy::parseNetworks({QStringLiteral("127.0.0.3")}, &error);
    RunningServer server(s);
    QVERIFY(server.port() > 0);
    // exchange() would build a proper request with "Connection: close". These bytes go out as they
    // are and do not ask for a close, so the server has to end the connection by itself.
    QTcpSocket socket;
    QVERIFY(socket.bind(QHostAddress(source)));
    socket.connectToHost(QHostAddress::LocalHost, quint16(server.port()));
    QVERIFY(socket.waitForConnected(10000));
    socket.write(bytes);
    QByteArray reply;
    // If the server kept the connection open, this loop would end after 20 s of silence with the
    // socket still connected, and the state check below would fail.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(20000))
        reply += socket.readAll();
    reply += socket.readAll();
    // One answer, then the connection is closed: nothing after the first
    // request's end is taken as another request.
    QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    // Each answer starts with the version, so the count is the number of requests the server
    // answered.
    QCOMPARE(reply.count("HTTP/1.1 "), 1);
    QVERIFY2(reply.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), reply.constData());
    // The text must follow the blank line directly, so it is the start of the body and not part of
    // a header.
    QVERIFY2(reply.contains("\r\n\r\n" + answer), reply.constData());
}

void tst_CompileLab::health_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("status"); // once the warm-up is over
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("the warm-up fills the cache")
            << QStringLiteral("sh -c \"until [ -e {build_cache}/gate ]; do sleep 0.05; done;"
                              " cp {sketch_file} {output_dir}/out.bin\"")
            << 200 << QByteArray("ready\n");
    // The command's output becomes the reason in the answer. The name "gated" in that text is the
    // board's key in health(), so the two must change together.
    QTest::newRow("the warm-up fails")
            << QStringLiteral("sh -c \"until [ -e {build_cache}/gate ]; do sleep 0.05; done;"
                              " echo no core in the hardware folders; exit 1\"")
            << 503 << QByteArray("warm-up failed for gated: no core in the hardware folders\n");
}

void tst_CompileLab::health()
{
    QFETCH(QString, command);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);

    QTemporaryDir temp;
    QTemporaryDir cache;
    CompileSettings s = settings(temp.path());
    s.buildCacheDir = cache.path();
    // With the other boards gone, the warm-up has this one to do and the answers name it alone.
    s.boards.clear();
    s.boards.insert(QStringLiteral("gated"), {command, QStringLiteral("out.bin")});
    RunningServer server(s, RunningServer::WarmUp::Yes);
    QVERIFY(server.port() > 0);
    const quint16 port = quint16(server.port());
    const auto health = [port] {
        return exchange(
                QStringLiteral("127.0.0.1"), port, "GET", "/healthz", {{"Host", "localhost"}});
    };

    // The warm-up waits at its gate: not ready yet.
    QTRY_VERIFY_WITH_TIMEOUT(QDir(cache.filePath(QStringLiteral("gated"))).exists(), 20000);
    // The board's cache folder exists, so its warm-up has begun, and it cannot end while the gate
    // file is missing. That makes the answers below certain rather than a matter of timing.
    const auto before = health();
    QVERIFY(before);
    QCOMPARE(before->status, 503);
    QCOMPARE(before->body, QByteArray("warming up: gated\n"));
    QCOMPARE(before->headers.value("retry-after"), QByteArray("5"));
    QCOMPARE(metrics(port)->samples.value("boardlink_ready"), 0.0);

    // The file can be written because the folder was waited for above.
    QVERIFY(writeFile(cache.filePath(QStringLiteral("gated/gate")), QByteArray()));
    // The warm-up ends some time after the gate opens, so the answer is polled for. Once the final
    // text is there, the status and the gauge can be checked without another wait.
    QTRY_COMPARE_WITH_TIMEOUT(health()->body, answer, 20000);
    QCOMPARE(health()->status, status);
    // A failed warm-up is over but leaves the server not ready, so the gauge stays at 0.
    QCOMPARE(metrics(port)->samples.value("boardlink_ready"), status == 200 ? 1.0 : 0.0);
}

void tst_CompileLab::metricsText()
{
    QTemporaryDir temp;
    CompileSettings s = settings(temp.path());
    s.maxConcurrent = 3;
    RunningServer server(s);
    const quint16 port = quint16(server.port());
    // A text distinctive enough that finding it in the metrics could only mean that sketch text
    // leaked into them.
    const QByteArray secret = "Zq-sketch-text-no-one-may-see";
    for (const QByteArray &board :
         {QByteArray("copy"), QByteArray("copy"), QByteArray("nosuchboard")}) {
        const auto reply = exchange(QStringLiteral("127.0.0.1"),
                                    port,
                                    "POST",
                                    "/compiler",
                                    formHeaders(),
                                    QByteArray::fromStdString(formBody(board, secret)));
        QVERIFY(reply);
        // The unknown board is answered with 200 as well. What tells it apart is the outcome
        // "rejected" counted below.
        QCOMPARE(reply->status, 200);
    }
    // Even an Origin naming this very host is refused. The request is counted as refused, not as a
    // compile, so the copy board's total stays at 2.
    auto withOrigin = formHeaders();
    withOrigin.append(qMakePair(QByteArray("Origin"), QByteArray("http://localhost")));
    QCOMPARE(exchange(QStringLiteral("127.0.0.1"),
                      port,
                      "POST",
                      "/compiler",
                      withOrigin,
                      QByteArray::fromStdString(formBody("copy", secret)))
                     ->status,
             403);

    const auto reply = exchange(
            QStringLiteral("127.0.0.1"), port, "GET", "/metrics", {{"Host", "localhost"}});
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QVERIFY(reply->headers.value("content-type").startsWith("text/plain; version=0.0.4"));
    const Exposition text = Exposition::parse(reply->body);
    QVERIFY2(text.error.isEmpty(), qPrintable(text.error));
    QVERIFY(!reply->body.contains(secret));
    // An unknown board's name comes from the request. It is counted under board="other", so
    // requests cannot add label values of their own.
    QVERIFY(!reply->body.contains("nosuchboard"));

    // The default of -1 tells a missing sample from one that is 0, which matters for the gauges
    // expected to be 0.
    const auto value
            = [&text](const char *sample) { return text.samples.value(QLatin1String(sample), -1); };
    QCOMPARE(value(R"(boardlink_compiles_total{board="copy",outcome="ok"})"), 2.0);
    QCOMPARE(value(R"(boardlink_compiles_total{board="other",outcome="rejected"})"), 1.0);
    QCOMPARE(value(R"(boardlink_requests_refused_total{reason="origin"})"), 1.0);
    QCOMPARE(value("boardlink_compile_slots"), 3.0);
    QCOMPARE(value("boardlink_compile_slots_in_use"), 0.0);
    QCOMPARE(value("boardlink_compile_queue_length"), 0.0);
    QCOMPARE(text.types.value("boardlink_compile_duration_seconds"), QString("histogram"));
    // Buckets only grow, and the last is the count.
    double previous = 0;
    for (const QString &key : text.samples.keys()) {
        if (!key.startsWith(
                    QLatin1String(R"(boardlink_compile_duration_seconds_bucket{board="copy")")))
            continue;
        QVERIFY(text.samples.value(key) >= previous || key.contains(QLatin1String("+Inf")));
        previous = qMax(previous, text.samples.value(key));
    }
    // The bucket without an upper bound holds every timed compile, so it has to agree with the
    // count: the two for the copy board.
    QCOMPARE(value(R"(boardlink_compile_duration_seconds_bucket{board="copy",le="+Inf"})"), 2.0);
    QCOMPARE(value(R"(boardlink_compile_duration_seconds_count{board="copy"})"), 2.0);
}

void tst_CompileLab::behindHaproxy()
{
    // Only these two folders are searched, not PATH, which often leaves out /usr/sbin for ordinary
    // users.
    const QString haproxy = QStandardPaths::findExecutable(
            QStringLiteral("haproxy"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (haproxy.isEmpty())
        QSKIP("haproxy is not installed (Debian's haproxy; scripts/deps test installs it)");

    // Declared before the process guards, so on any way out the children are stopped before the
    // folder with their files and logs is removed.
    QTemporaryDir home;
    QFile shipped(QStringLiteral(HAPROXY_CONFIG));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    const quint16 front = freePort();
    quint16 ports[3] = {freePort(), freePort(), freePort()};
    while (ports[1] == ports[0] || ports[2] == ports[0] || ports[2] == ports[1])
        ports[2] = ports[1] = freePort();
    quint16 stats = freePort(); // the proxy's stats socket
    while (stats == front || std::count(std::begin(ports), std::end(ports), stats) > 0)
        stats = freePort();
    QByteArray config = shipped.readAll();
    // replace() changes nothing when it does not find the text. The shipped file must therefore
    // keep writing its addresses in just this form, or the proxy would not use the ports chosen
    // here.
    config.replace("bind :8888", "bind 127.0.0.1:" + QByteArray::number(front));
    for (int i = 0; i < 3; ++i)
        config.replace("127.0.0.1:888" + QByteArray::number(i + 1),
                       "127.0.0.1:" + QByteArray::number(ports[i]));
    const QString configFile = home.filePath(QStringLiteral("lab.cfg"));
    const QString globalFile = home.filePath(QStringLiteral("global.cfg"));
    QVERIFY(writeFile(configFile, config));
    // The test's own settings come in a second file beside the shipped one: a log on stderr, which
    // ends up in haproxy.log, and the stats socket that serverStates() asks.
    QVERIFY(writeFile(globalFile,
                      "global\n    log stderr format raw local0 info\n"
                      "    stats socket ipv4@127.0.0.1:"
                              + QByteArray::number(stats) + " level operator\n"));

    const QString ini = home.filePath(QStringLiteral("server.ini"));
    QVERIFY(writeFile(ini,
                      QStringLiteral("temp-dir=%1\n[board.copy]\n"
                                     "command=cp {sketch_file} {output_dir}/out.bin\n"
                                     "output=out.bin\n")
                              .arg(home.path())
                              .toUtf8()));
    // The third server of the file is left down: it must never be chosen.
    ProcessGuard servers[2];
    for (int i = 0; i < 2; ++i) {
        servers[i].reset(new QProcess);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Own config and cache folders keep the servers away from those of the user who runs the
        // tests.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        servers[i]->setProcessEnvironment(env);
        // Logs go to files: a full pipe nobody reads would stop the writer.
        servers[i]->setProcessChannelMode(QProcess::MergedChannels);
        servers[i]->setStandardOutputFile(home.filePath(QStringLiteral("server%1.log").arg(i)));
        servers[i]->start(QStringLiteral(COMPILE_SERVER_PATH),
                          {QStringLiteral("--config"),
                           ini,
                           QStringLiteral("--port"),
                           QString::number(ports[i]),
                           QStringLiteral("--warm-up"),
                           QStringLiteral("no"),
                           QStringLiteral("--trusted-proxies"),
                           QStringLiteral("127.0.0.1"),
                           QStringLiteral("--allow-clients"),
                           QStringLiteral("127.0.0.2")});
        // Says that the process runs, not that it listens yet. The wait for the proxy's view of
        // the servers covers the rest.
        QVERIFY(servers[i]->waitForStarted(10000));
    }
    ProcessGuard proxyGuard(new QProcess);
    QProcess &proxy = *proxyGuard;
    proxy.setProcessChannelMode(QProcess::MergedChannels);
    proxy.setStandardOutputFile(home.filePath(QStringLiteral("haproxy.log")));
    // -db keeps HAProxy in the foreground, so the QProcess stays tied to it and its process id is
    // the one to signal at the end. Both files are loaded as one configuration.
    proxy.start(haproxy,
                {QStringLiteral("-db"),
                 QStringLiteral("-f"),
                 globalFile,
                 QStringLiteral("-f"),
                 configFile});
    QVERIFY(proxy.waitForStarted(10000));
    const auto logged = [&home](const QString &name, const QByteArray &text) {
        QFile log(home.filePath(name));
        return log.open(QIODevice::ReadOnly) && log.readAll().contains(text);
    };
    // The state the proxy has each server in; its log may still hold a DOWN
    // from before an instance was listening, so it is asked, not its log read.
    const auto state = [stats](const QByteArray &server) {
        // -1 when the stats socket gives no answer or does not list the server, which equals
        // neither state and keeps a poll going.
        return serverStates(stats, "boardlink-compile-servers").value(server, -1);
    };
    const int stopped = 0;
    const int running = 2;
    // Both instances answer the proxy's health checks before any compile.
    QTRY_VERIFY_WITH_TIMEOUT(state("compile1") == running && state("compile2") == running
                                     && state("compile3") == stopped,
                             30000);

    // Sends as the admitted desktop 127.0.0.2. The number in the sketch makes each image
    // different, so an answer meant for another request would be noticed.
    const auto compile = [front](int i) {
        return exchange(
                QStringLiteral("127.0.0.2"),
                front,
                "POST",
                "/compiler",
                formHeaders(),
                QByteArray::fromStdString(formBody("copy", "sketch " + QByteArray::number(i))));
    };
    for (int i = 0; i < 6; ++i) {
        const auto reply = compile(i);
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
        QCOMPARE(reply->body, "sketch " + QByteArray::number(i));
    }
    for (int i = 0; i < 2; ++i) {
        // Each served some, and saw the desktop the proxy forwarded, not the proxy.
        QTRY_VERIFY_WITH_TIMEOUT(
                logged(QStringLiteral("server%1.log").arg(i), "POST /compiler 200"), 10000);
    }
    // One instance goes away. Until the proxy has seen it, a compile may get
    // an error, never another's image; once it is down, none fails.
    servers[0]->kill();
    QVERIFY(servers[0]->waitForFinished(10000));
    // The proxy is asked again before each compile. Numbering goes on from 6 so that no sketch
    // repeats, and the limit on i turns a proxy that never notices into a failure instead of an
    // endless loop.
    for (int i = 6; state("compile1") != stopped; ++i) {
        const auto reply = compile(i);
        QVERIFY(reply);
        // Errors are accepted while the proxy still counts the killed server in. A success must
        // carry the right image even then.
        if (reply->status == 200)
            QCOMPARE(reply->body, "sketch " + QByteArray::number(i));
        QVERIFY2(i < 10000, "the proxy never took the killed instance out");
    }
    // Only the live instance is left for the compiles and the refusal below.
    QTRY_COMPARE_WITH_TIMEOUT(state("compile2"), running, 30000);
    for (int i = 0; i < 6; ++i) {
        const auto reply = compile(i);
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
        QCOMPARE(reply->body, "sketch " + QByteArray::number(i));
    }
    // The desktop outside the instances' networks is refused through the proxy too.
    const auto outsider = exchange(QStringLiteral("127.0.0.3"),
                                   front,
                                   "POST",
                                   "/compiler",
                                   formHeaders(),
                                   QByteArray::fromStdString(formBody("copy", "x")));
    QVERIFY(outsider);
    // The instance sees the connection come from the proxy, yet its refusal names 127.0.0.3. The
    // address was passed on, and the answer came back unchanged.
    QCOMPARE(outsider->status, 403);
    QVERIFY2(outsider->body.startsWith("not allowed: this computer (127.0.0.3)"),
             outsider->body.constData());

    ::kill(pid_t(proxy.processId()), SIGTERM);
    // Both the proxy and the remaining server have to end by themselves on SIGTERM. The guards
    // kill a child only if a check failed before it stopped.
    QVERIFY(proxy.waitForFinished(10000));
    ::kill(pid_t(servers[1]->processId()), SIGTERM);
    QVERIFY(servers[1]->waitForFinished(20000));
}

// Creates a QCoreApplication, so the tests run without a display. The moc output is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_CompileLab)
#include "tst_compilelab.moc"
