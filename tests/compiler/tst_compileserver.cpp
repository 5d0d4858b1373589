#include "compileserver.h"
#include "compilesettings.h"
#include "compiletestfolders.h"
#include "compiletesthelpers.h"
#include "logcapture.h"
#include "mountjail.h"
#include "runningserver.h"
#include "sandbox.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace compiletest;

Q_DECLARE_METATYPE(CompileSettings::Sandbox)

namespace {

// Is the process there and not a zombie? A killed grandchild is reaped by
// whoever adopts it, possibly a little later.
bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    const char state = close >= 0 && close + 2 < text.size() ? text.at(close + 2) : 'X';
    return state != 'Z' && state != 'X';
}

// What the refusal checks look at in a reply.
struct RawReply
{
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &field : headers) {
            if (field.first.compare(name, Qt::CaseInsensitive) == 0)
                return field.second;
        }
        return {};
    }
};

// httplib's client writes header values as C strings, so a value with a NUL
// goes out as raw bytes on a socket; the reply is then split up just enough
// for the checks, after the server has closed the connection.
std::optional<RawReply> rawExchange(int port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(10000))
        return std::nullopt;
    socket.write(request);
    QByteArray bytes;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
        bytes += socket.readAll();
    bytes += socket.readAll();
    const int end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    QList<QByteArray> lines = bytes.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.takeFirst().trimmed().split(' ');
    if (statusLine.size() < 2)
        return std::nullopt;
    RawReply reply;
    reply.status = statusLine.at(1).toInt();
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            reply.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    reply.body = bytes.mid(end + 4);
    return reply;
}

std::optional<RawReply> exchange(int port,
                                 const QByteArray &method,
                                 const QByteArray &path,
                                 const QByteArray &host,
                                 const QByteArray &origin,
                                 const QByteArray &contentType,
                                 const QByteArray &body)
{
    if (host.contains('\0')) {
        QByteArray request
                = method + ' ' + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
        if (!origin.isEmpty())
            request += "Origin: " + origin + "\r\n";
        request += "Content-Type: " + contentType
                   + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        return rawExchange(port, request);
    }
    httplib::Headers headers;
    if (!host.isEmpty())
        headers.emplace("Host", host.toStdString());
    if (!origin.isEmpty())
        headers.emplace("Origin", origin.toStdString());
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    const auto result = method == "GET" ? client.Get(path.constData(), headers)
                                        : client.Post(path.constData(),
                                                      headers,
                                                      body.toStdString(),
                                                      contentType.constData());
    if (!result)
        return std::nullopt;
    RawReply reply;
    reply.status = result->status;
    for (const auto &field : result->headers)
        reply.headers.append(
                {QByteArray::fromStdString(field.first), QByteArray::fromStdString(field.second)});
    reply.body = QByteArray::fromStdString(result->body);
    return reply;
}

// Connections that send their request a byte at a time, every 50 ms, from a
// thread of their own, and note when the server ends them.
class Dripper
{
public:
    // Each connection sends `start` at once, then `trickle` a byte at a time.
    Dripper(int port, int count, const QByteArray &start, const QByteArray &trickle)
        : m_request(trickle)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(quint16(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0
                && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                && ::send(fd, start.constData(), size_t(start.size()), MSG_NOSIGNAL)
                           == start.size())
                m_sockets.push_back({fd, false, {}});
            else if (fd >= 0)
                ::close(fd);
        }
        m_thread = std::thread([this] { drip(); });
    }
    ~Dripper()
    {
        m_stop = true;
        m_thread.join();
        for (const Connection &connection : m_sockets)
            ::close(connection.fd);
    }

    int connected() const { return int(m_sockets.size()); }
    int ended() const { return m_ended; }
    // What the server sent on every connection it ended, one per line.
    QByteArrayList replies() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        QByteArrayList all;
        for (const Connection &connection : m_sockets) {
            if (connection.ended)
                all.append(connection.received);
        }
        return all;
    }

private:
    struct Connection
    {
        int fd;
        bool ended;
        QByteArray received;
    };

    void drip()
    {
        for (int next = 0; !m_stop; next = (next + 1) % m_request.size()) {
            for (Connection &connection : m_sockets) {
                if (connection.ended)
                    continue;
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    connection.received.append(buffer, int(n));
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    || ::send(connection.fd, m_request.constData() + next, 1, MSG_NOSIGNAL) < 0) {
                    const std::lock_guard<std::mutex> lock(m_mutex);
                    connection.ended = true;
                    ++m_ended;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    const QByteArray m_request;
    std::vector<Connection> m_sockets;
    mutable std::mutex m_mutex;
    std::atomic<int> m_ended{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

const QByteArray kGoodSketch = "void setup() {\n"
                               "  pinMode(LED_BUILTIN, OUTPUT);\n"
                               "}\n"
                               "void loop() {\n"
                               "  digitalWrite(LED_BUILTIN, !digitalRead(LED_BUILTIN));\n"
                               "  delay(500);\n"
                               "}\n";

} // namespace

class tst_CompileServer : public QObject, protected CompileTestFolders
{
    Q_OBJECT
private slots:
    void initTestCase();
    void unoGoodSketch();
    void unoSyntaxError();
    void unoSourceWithSpecialCharacters();
    void bytesArriveIntact_data();
    void bytesArriveIntact();
    void tabsLandBesideTheSketch();
    void refusals_data();
    void refusals();
    void compileTimeout();
    void concurrencyBound_data();
    void concurrencyBound();
    void coldBoardLeavesSlotsFree();
    void slowClients_data();
    void slowClients();
    void privateFilesStayPrivate_data();
    void privateFilesStayPrivate();
    void outsidePathsDoNotExist_data();
    void outsidePathsDoNotExist();
};

void tst_CompileServer::initTestCase()
{
    QVERIFY(m_buildCache.isValid());
    QVERIFY(m_scratch.isValid());
}

void tst_CompileServer::unoGoodSketch()
{
    QTemporaryDir temp;
    RunningServer server(settings(temp.path()));
    QVERIFY(server.port() > 0);

    QElapsedTimer timer;
    timer.start();
    const auto reply
            = server.client()->Post("/compiler", formBody("arduinouno", kGoodSketch), formType());
    qInfo("Uno compile with a cold build cache: %lld ms", timer.elapsed());
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->get_header_value("Content-Type"), std::string("application/octet-stream"));
    const QString disposition
            = QString::fromStdString(reply->get_header_value("Content-Disposition"));
    QVERIFY2(QRegularExpression(QStringLiteral("^attachment; filename=[A-Za-z0-9._-]+\\.hex$"))
                     .match(disposition)
                     .hasMatch(),
             qPrintable(disposition));
    QVERIFY2(isIntelHex(QByteArray::fromStdString(reply->body)), reply->body.c_str());
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::unoSyntaxError()
{
    QTemporaryDir temp;
    RunningServer server(settings(temp.path()));
    const QByteArray sketch = "void setup() {\n"
                              "  int x = 1;\n"
                              "  x = ;\n"
                              "}\n"
                              "void loop() {}\n";
    const auto reply
            = server.client()->Post("/compiler", formBody("arduinouno", sketch), formType());
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->get_header_value("Content-Type"), std::string("text/plain; charset=utf-8"));
    const QString body = QString::fromStdString(reply->body);
    QVERIFY2(body.contains(QLatin1String("sketch.ino:3:")), qPrintable(body));
    QVERIFY2(body.contains(QLatin1String("error")), qPrintable(body));
    // The user sees their sketch, not the server's folders.
    QVERIFY2(!body.contains(temp.path()), qPrintable(body));
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::unoSourceWithSpecialCharacters()
{
    QTemporaryDir temp;
    RunningServer server(settings(temp.path()));
    // Decoded "+" as a space, "&" or "=" as a field break or "%" twice would
    // all break this sketch; so would a lost CR LF after the // comment.
    const QByteArray sketch
            = "// a+b=c & 100% é€ ✓\r\n"
              "constexpr char text[] = \"x+y=z&w%41 ü\";\r\n"
              "static_assert(sizeof(text) == 14 && text[1] == '+' && text[3] == '='\r\n"
              "    && text[5] == '&' && text[7] == '%' && text[8] == '4',\r\n"
              "    \"bytes changed on the way\");\r\n"
              "int a = 1+2;\r\n"
              "void setup() { Serial.begin(9600); Serial.print(text); }\r\n"
              "void loop() {}\r\n";
    QElapsedTimer timer;
    timer.start();
    const auto reply
            = server.client()->Post("/compiler", formBody("arduinouno", sketch), formType());
    qInfo("Uno compile with a warm build cache: %lld ms", timer.elapsed());
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QVERIFY2(reply->get_header_value("Content-Type") == "application/octet-stream",
             reply->body.c_str());
    QVERIFY(isIntelHex(QByteArray::fromStdString(reply->body)));
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::bytesArriveIntact_data()
{
    QTest::addColumn<QByteArray>("sketch");
    QTest::newRow("plus") << QByteArray("a+b ++ +");
    QTest::newRow("ampersand and equals") << QByteArray("x=1&y=2&&==");
    QTest::newRow("percent") << QByteArray("100% %41 %2B %%");
    QTest::newRow("crlf") << QByteArray("line1\r\nline2\r\n\r\n");
    QTest::newRow("utf-8") << QByteArray("é € ✓ 日本");
    QTest::newRow("empty") << QByteArray();
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    QTest::newRow("every byte") << all;
}

void tst_CompileServer::bytesArriveIntact()
{
    QFETCH(QByteArray, sketch);
    QTemporaryDir temp;
    RunningServer server(settings(temp.path()));
    const auto reply = server.client()->Post("/compiler", formBody("copy", sketch), formType());
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->get_header_value("Content-Type"), std::string("application/octet-stream"));
    QCOMPARE(reply->get_header_value("Content-Disposition"),
             std::string("attachment; filename=sketch.ino.bin"));
    QCOMPARE(QByteArray::fromStdString(reply->body), sketch);
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::tabsLandBesideTheSketch()
{
    QTemporaryDir temp;
    CompileSettings s = settings(temp.path());
    // The image is the sketch folder's files, each after its name, in order.
    s.boards.insert(QStringLiteral("listing"),
                    {QStringLiteral("sh -c \"cd {sketch_dir} && for f in *; do echo == $f;"
                                    " cat $f; done > {output_dir}/out.bin\""),
                     QStringLiteral("out.bin")});
    RunningServer server(s);
    QByteArray every;
    for (int i = 0; i < 256; ++i)
        every.append(char(i));
    const std::string body
            = formBody("listing", "void setup() {}\n") + "&file="
              + QByteArray("pitches.h:" + QByteArray("#define A 1\n").toBase64())
                        .toPercentEncoding()
                        .toStdString()
              + "&file="
              + QByteArray("bytes.c:" + every.toBase64()).toPercentEncoding().toStdString();
    const auto reply = server.client()->Post("/compiler", body, formType());
    QVERIFY(reply);
    QCOMPARE(QByteArray::fromStdString(reply->get_header_value("Content-Type")),
             QByteArray("application/octet-stream"));
    QCOMPARE(QByteArray::fromStdString(reply->body),
             "== bytes.c\n" + every
                     + "== pitches.h\n#define A 1\n== sketch.ino\nvoid setup() {}\n");
    // A sketch without tabs is the one file, as before.
    const auto plain = server.client()->Post("/compiler", formBody("listing", "x"), formType());
    QVERIFY(plain);
    QCOMPARE(QByteArray::fromStdString(plain->body), QByteArray("== sketch.ino\nx"));
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::refusals_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("host"); // empty: the client's own
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("answer"); // what the body starts with

    const QByteArray post = "POST";
    const QByteArray compiler = "/compiler";
    const QByteArray form = formType();
    const QByteArray text = "text/plain; charset=utf-8";
    const QByteArray octets = "application/octet-stream";
    const auto sketchForm = [](const QByteArray &board, const QByteArray &sketch) {
        return QByteArray::fromStdString(formBody(board, sketch));
    };
    const QByteArray ok = sketchForm("copy", "ok");

    QTest::newRow("accepted") << post << compiler << QByteArray() << QByteArray() << form << ok
                              << 200 << octets << QByteArray("ok");
    QTest::newRow("host localhost with port")
            << post << compiler << QByteArray("localhost:8888") << QByteArray() << form << ok << 200
            << octets << QByteArray("ok");
    QTest::newRow("host [::1]") << post << compiler << QByteArray("[::1]") << QByteArray() << form
                                << ok << 200 << octets << QByteArray("ok");
    QTest::newRow("host 127.9.8.7:80")
            << post << compiler << QByteArray("127.9.8.7:80") << QByteArray() << form << ok << 200
            << octets << QByteArray("ok");
    QTest::newRow("foreign host") << post << compiler << QByteArray("example.com") << QByteArray()
                                  << form << ok << 403 << text << QByteArray("forbidden host");
    QTest::newRow("host localhost.evil.example")
            << post << compiler << QByteArray("localhost.evil.example") << QByteArray() << form
            << ok << 403 << text << QByteArray("forbidden host");
    QTest::newRow("host 127.0.0.1.evil.example")
            << post << compiler << QByteArray("127.0.0.1.evil.example:8888") << QByteArray() << form
            << ok << 403 << text << QByteArray("forbidden host");
    QTest::newRow("host with a bad port")
            << post << compiler << QByteArray("localhost:80x") << QByteArray() << form << ok << 403
            << text << QByteArray("forbidden host");
    QTest::newRow("host with a NUL and more")
            << post << compiler << QByteArray("localhost\0.evil.example", 23) << QByteArray()
            << form << ok << 403 << text << QByteArray("forbidden host");
    QTest::newRow("IPv6 host with NULs inside its brackets")
            << post << compiler << QByteArray("[::1\0\0]", 7) << QByteArray() << form << ok << 403
            << text << QByteArray("forbidden host");
    QTest::newRow("host [::1]") << post << compiler << QByteArray("[::1]:8888") << QByteArray()
                                << form << ok << 200 << octets << QByteArray("ok");
    QTest::newRow("host with a port above 65535")
            << post << compiler << QByteArray("localhost:65536") << QByteArray() << form << ok
            << 403 << text << QByteArray("forbidden host");
    QTest::newRow("host with port 65535")
            << post << compiler << QByteArray("127.0.0.1:65535") << QByteArray() << form << ok
            << 200 << octets << QByteArray("ok");
    QTest::newRow("foreign host, unknown path")
            << QByteArray("GET") << QByteArray("/other") << QByteArray("evil.example")
            << QByteArray() << form << QByteArray() << 403 << text << QByteArray("forbidden host");
    QTest::newRow("origin") << post << compiler << QByteArray() << QByteArray("http://localhost")
                            << form << ok << 403 << text
                            << QByteArray("cross-origin requests are refused");
    QTest::newRow("origin null") << post << compiler << QByteArray() << QByteArray("null") << form
                                 << ok << 403 << text
                                 << QByteArray("cross-origin requests are refused");
    QTest::newRow("unknown board")
            << post << compiler << QByteArray() << QByteArray() << form << sketchForm("nosuch", "x")
            << 200 << text << QByteArray("no compiler is configured for board nosuch");
    QTest::newRow("board name ../x")
            << post << compiler << QByteArray() << QByteArray() << form << sketchForm("../x", "x")
            << 200 << text << QByteArray("invalid board name");
    QTest::newRow("board name with a space")
            << post << compiler << QByteArray() << QByteArray() << form << sketchForm("copy x", "x")
            << 200 << text << QByteArray("invalid board name");
    QTest::newRow("board name with a trailing newline")
            << post << compiler << QByteArray() << QByteArray() << form << sketchForm("copy\n", "x")
            << 200 << text << QByteArray("invalid board name");
    QTest::newRow("board name of 65 characters") << post << compiler << QByteArray() << QByteArray()
                                                 << form << sketchForm(QByteArray(65, 'a'), "x")
                                                 << 200 << text << QByteArray("invalid board name");
    QTest::newRow("GET /compiler")
            << QByteArray("GET") << compiler << QByteArray() << QByteArray() << form << QByteArray()
            << 404 << text << QByteArray("not found");
    QTest::newRow("POST /other") << post << QByteArray("/other") << QByteArray() << QByteArray()
                                 << form << ok << 404 << text << QByteArray("not found");
    QTest::newRow("missing boardname") << post << compiler << QByteArray() << QByteArray() << form
                                       << QByteArray("userid=u&inocontent=x") << 200 << text
                                       << QByteArray("missing field boardname");
    QTest::newRow("missing userid") << post << compiler << QByteArray() << QByteArray() << form
                                    << QByteArray("boardname=copy&inocontent=x") << 200 << text
                                    << QByteArray("missing field userid");
    QTest::newRow("missing inocontent") << post << compiler << QByteArray() << QByteArray() << form
                                        << QByteArray("boardname=copy&userid=u") << 200 << text
                                        << QByteArray("missing field inocontent");
    QTest::newRow("not a form") << post << compiler << QByteArray() << QByteArray()
                                << QByteArray("text/plain") << ok << 200 << text
                                << QByteArray("expected a form");
    QTest::newRow("sketch at the size bound")
            << post << compiler << QByteArray() << QByteArray() << form
            << sketchForm("copy", QByteArray(1000, '+')) << 200 << octets << QByteArray(1000, '+');
    QTest::newRow("sketch over the size bound")
            << post << compiler << QByteArray() << QByteArray() << form
            << sketchForm("copy", QByteArray(1001, '+')) << 200 << text
            << QByteArray("sketch too large: 1001 bytes, limit 1000");
    const auto withTabs = [&](const QByteArray &sketch, const QList<QByteArray> &tabs) {
        QByteArray body = sketchForm("copy", sketch);
        for (const QByteArray &tab : tabs)
            body += "&file=" + tab.toPercentEncoding();
        return body;
    };
    QTest::newRow("tabs at the size bound")
            << post << compiler << QByteArray() << QByteArray() << form
            << withTabs(QByteArray(500, 'x'), {"a.h:" + QByteArray(500, 'y').toBase64()}) << 200
            << octets << QByteArray(500, 'x');
    QTest::newRow("tabs over the size bound")
            << post << compiler << QByteArray() << QByteArray() << form
            << withTabs(QByteArray(500, 'x'), {"a.h:" + QByteArray(501, 'y').toBase64()}) << 200
            << text
            << QByteArray("sketch files refused: the sketch's files come to 1001 bytes; at most"
                          " 1000 with the main sketch");
    QTest::newRow("tab with a path")
            << post << compiler << QByteArray() << QByteArray() << form
            << withTabs("x", {"../../evil.h:eA=="}) << 200 << text
            << QByteArray("sketch files refused: files[0] \"../../evil.h\": a path");
    QTest::newRow("tab given twice")
            << post << compiler << QByteArray() << QByteArray() << form
            << withTabs("x", {"a.h:eA==", "A.h:eA=="}) << 200 << text
            << QByteArray("sketch files refused: files[1] \"A.h\": given twice");
    QTest::newRow("tab named as the main sketch")
            << post << compiler << QByteArray() << QByteArray() << form
            << withTabs("x", {"sketch.ino:eA=="}) << 200 << text
            << QByteArray("sketch files refused: files[0] \"sketch.ino\": the main sketch's name");
    QList<QByteArray> many;
    for (int i = 0; i < 33; ++i)
        many.append("t" + QByteArray::number(i) + ".h:eA==");
    QTest::newRow("33 tabs") << post << compiler << QByteArray() << QByteArray() << form
                             << withTabs("x", many) << 200 << text
                             << QByteArray("sketch files refused: 33 files besides the main"
                                           " sketch; at most 32");
    QTest::newRow("tab that is not NAME:BASE64")
            << post << compiler << QByteArray() << QByteArray() << form << withTabs("x", {"a.h"})
            << 200 << text << QByteArray("sketch files refused: file field 1 is not NAME:BASE64");
    QTest::newRow("request far over the size bound")
            << post << compiler << QByteArray() << QByteArray() << form
            << sketchForm("copy", QByteArray(40000, '%')) << 200 << text
            << QByteArray("sketch too large: request of");
}

void tst_CompileServer::refusals()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, answer);

    QTemporaryDir temp;
    CompileSettings s = settings(temp.path());
    s.maxSketchBytes = 1000;
    RunningServer server(s);
    LogCapture log;

    const std::optional<RawReply> reply
            = exchange(server.port(), method, path, host, origin, contentType, body);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QCOMPARE(reply->header("Content-Type"), type);
    QVERIFY2(reply->body.startsWith(answer), reply->body.left(200).constData());
    QVERIFY(reply->header("Content-Disposition").isEmpty()
            == (type == "text/plain; charset=utf-8"));

    // One log line per request: method, path, status, verdict and time.
    const QRegularExpression line(
            QStringLiteral("^%1 %2 %3 .+ \\(\\d+ ms\\)$")
                    .arg(QString::fromLatin1(method),
                         QRegularExpression::escape(QString::fromLatin1(path)))
                    .arg(status));
    QTRY_VERIFY_WITH_TIMEOUT(!log.lines().filter(line).isEmpty(), 10000);
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::compileTimeout()
{
    QTemporaryDir temp;
    const QString pidFile = m_scratch.filePath(QStringLiteral("sleepy.pid"));
    const QString tempFile = m_scratch.filePath(QStringLiteral("sleepy.tmp"));
    CompileSettings s = settings(temp.path());
    s.compileTimeoutMs = 2000;
    // The shell and the sleep it starts must both go when the time is up, and
    // so must a file left in the temporary folder, as gcc leaves its cc*.s.
    s.boards.insert(QStringLiteral("sleepy"),
                    {QStringLiteral("sh -c \"echo $TMPDIR $TMP $TEMP > %2; touch $TMPDIR/cc1.s;"
                                    " sleep 30 & echo $$ $! > %1; wait\"")
                             .arg(pidFile, tempFile),
                     QStringLiteral("out.bin"),
                     {},
                     {m_scratch.path()}});
    RunningServer server(s);

    std::optional<httplib::Result> reply;
    qint64 elapsed = 0;
    std::thread request([&] {
        QElapsedTimer timer;
        timer.start();
        reply.emplace(server.client()->Post("/compiler", formBody("sleepy", "x"), formType()));
        elapsed = timer.elapsed();
    });
    // While it compiles, its folder is in the temp root.
    QTRY_COMPARE_WITH_TIMEOUT(entryCount(temp.path()), 1, 10000);
    request.join();

    QVERIFY(reply && *reply);
    QCOMPARE((*reply)->status, 200);
    QCOMPARE((*reply)->get_header_value("Content-Type"), std::string("text/plain; charset=utf-8"));
    QCOMPARE((*reply)->body, std::string("compile timed out after 2000 ms"));
    QVERIFY2(elapsed >= 2000 && elapsed < 12000, qPrintable(QString::number(elapsed)));
    QCOMPARE(entryCount(temp.path()), 0);

    QFile temps(tempFile);
    QVERIFY(temps.open(QIODevice::ReadOnly));
    const QList<QByteArray> tempDirs = temps.readAll().trimmed().split(' ');
    QCOMPARE(tempDirs.size(), 3);
    for (const QByteArray &dir : tempDirs) {
        QCOMPARE(dir, tempDirs.first());
        QVERIFY2(dir.startsWith(temp.path().toUtf8() + '/'), dir.constData());
    }
    QVERIFY(!QFile::exists(QString::fromUtf8(tempDirs.first()) + QStringLiteral("/cc1.s")));

    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> pids = file.readAll().trimmed().split(' ');
    QCOMPARE(pids.size(), 2);
    for (const QByteArray &pid : pids) {
        QVERIFY(pid.toLongLong() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid.toLongLong()), 10000);
    }
}

void tst_CompileServer::concurrencyBound_data()
{
    QTest::addColumn<int>("maxConcurrent");
    QTest::addColumn<QByteArray>("order");
    QTest::newRow("one at a time") << 1 << QByteArray("start end start end");
    QTest::newRow("two at once") << 2 << QByteArray("start start end end");
}

void tst_CompileServer::concurrencyBound()
{
    QFETCH(int, maxConcurrent);
    QFETCH(QByteArray, order);

    QTemporaryDir temp;
    const QString logFile = m_scratch.filePath(QStringLiteral("order-%1.log").arg(maxConcurrent));
    CompileSettings s = settings(temp.path());
    s.maxConcurrent = maxConcurrent;
    s.boards.insert(QStringLiteral("slow"),
                    {QStringLiteral("sh -c \"echo start >> %1; sleep 2; echo end >> %1;"
                                    " cp {sketch_file} {output_dir}/out.bin\"")
                             .arg(logFile),
                     QStringLiteral("out.bin"),
                     {},
                     {m_scratch.path()}});
    RunningServer server(s);

    std::optional<httplib::Result> replies[2];
    std::thread requests[2];
    for (int i = 0; i < 2; ++i) {
        requests[i] = std::thread([&, i] {
            replies[i].emplace(server.client()->Post(
                    "/compiler", formBody("slow", QByteArray::number(i)), formType()));
        });
    }
    for (std::thread &request : requests)
        request.join();

    for (int i = 0; i < 2; ++i) {
        QVERIFY(replies[i] && *replies[i]);
        QCOMPARE((*replies[i])->status, 200);
        QCOMPARE((*replies[i])->body, std::to_string(i));
    }
    QFile file(logFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().simplified(), order);
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::coldBoardLeavesSlotsFree()
{
    // Compiles of a board whose cache has never been filled run one at a
    // time; those waiting their turn must not hold the slots that a compile
    // for another board needs. Each "gated" compile marks its start in its
    // cache and fails once the test opens the gate, so the board stays cold.
    QTemporaryDir temp;
    CompileSettings s = settings(temp.path());
    s.maxConcurrent = 2;
    s.boards.insert(
            QStringLiteral("gated"),
            {QStringLiteral("sh -c \"touch {build_cache}/started-$$;"
                            " until [ -e {build_cache}/gate ]; do sleep 0.05; done; exit 1\""),
             QStringLiteral("out.bin")});
    RunningServer server(s);
    const QDir cache(m_buildCache.filePath(QStringLiteral("gated")));
    const auto started = [&cache] {
        return cache.entryList({QStringLiteral("started-*")}, QDir::Files).size();
    };

    std::optional<httplib::Result> gated[3];
    std::thread requests[3];
    for (int i = 0; i < 3; ++i) {
        requests[i] = std::thread([&, i] {
            gated[i].emplace(
                    server.client()->Post("/compiler", formBody("gated", "x"), formType()));
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(started(), 1, 20000);

    auto client = server.client();
    client->set_read_timeout(30, 0);
    const auto other = client->Post("/compiler", formBody("copy", "other"), formType());
    const int startedWhileGated = started();
    QVERIFY(writeFile(cache.filePath(QStringLiteral("gate")), QByteArray()));
    for (std::thread &request : requests)
        request.join();

    QVERIFY(other);
    QCOMPARE(other->status, 200);
    QCOMPARE(other->body, std::string("other"));
    QCOMPARE(startedWhileGated, 1);
    for (const auto &reply : gated) {
        QVERIFY(reply && *reply);
        QCOMPARE((*reply)->body,
                 std::string("compiler exited with code 1 and produced no out.bin"));
    }
    QCOMPARE(started(), 3);
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::slowClients_data()
{
    QTest::addColumn<QByteArray>("start"); // sent at once
    QTest::addColumn<QByteArray>("drip");  // then a byte at a time, over and over
    QTest::addColumn<QByteArray>("reply"); // how every connection's answer begins

    const QByteArray head = "POST /compiler HTTP/1.1\r\nHost: localhost\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n";
    const QByteArray late = "HTTP/1.1 408 ";
    QTest::newRow("headers") << QByteArray() << head + "X-Slow: " + QByteArray(4000, 'a') << late;
    QTest::newRow("body") << head + "Content-Length: 100000\r\n\r\nboardname=copy&inocontent="
                          << QByteArray("a") << late;
}

void tst_CompileServer::slowClients()
{
    // More dripping connections than httplib would have workers on any
    // machine; each keeps sending well within the read timeout, so only the
    // bound on the whole request ends them.
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, drip);
    QFETCH(QByteArray, reply);

    QTemporaryDir temp;
    CompileSettings s = settings(temp.path());
    s.requestTimeoutMs = 1500;
    RunningServer server(s);
    Dripper slow(server.port(), 64, start, drip);
    QCOMPARE(slow.connected(), 64);

    // A request while they drip is served at once.
    const auto answered = server.client()->Post("/compiler", formBody("copy", "fast"), formType());
    QVERIFY(answered);
    QCOMPARE(answered->body, std::string("fast"));

    QTRY_COMPARE_WITH_TIMEOUT(slow.ended(), 64, 30000);
    for (const QByteArray &received : slow.replies()) {
        QVERIFY2(received.startsWith(reply), received.constData());
        QVERIFY2(received.endsWith("request timed out: it must arrive whole within 1500 ms"),
                 received.constData());
    }
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::privateFilesStayPrivate_data()
{
    // {secret} is a readable file outside every folder a compile may use;
    // its first line is a marker that gcc would quote in an error.
    QTest::addColumn<CompileSettings::Sandbox>("sandbox");
    QTest::addColumn<QByteArray>("sketch");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("answer"); // what the body contains
    QTest::addColumn<QByteArray>("tab");    // a tab "private.h" the sketch includes; empty: none

    using Sandbox = CompileSettings::Sandbox;
    const QByteArray text = "text/plain; charset=utf-8";
    const QByteArray loop = "\nvoid setup() {}\nvoid loop() {}\n";
    const QByteArray include = "#include \"{secret}\"" + loop;
    const QByteArray incbin = "asm(\".section .progmem.data\\n.incbin \\\"{secret}\\\"\\n"
                              ".text\");"
                              + loop;
    const QByteArray asmInclude = "asm(\".include \\\"{secret}\\\"\");" + loop;
    const QByteArray upwards = "#include \"../../../../../../../../..{secret}\"" + loop;
    const QByteArray byMacro = "#define FILE \"{secret}\"\n#include FILE" + loop;
    const QByteArray spelled = "asm(\".in\" \"\\143bin \\\"{secret}\\\"\");" + loop;

    QTest::newRow("landlock: #include") << Sandbox::Landlock << include << text
                                        << QByteArray("Permission denied") << QByteArray();
    QTest::newRow("landlock: #include with ..") << Sandbox::Landlock << upwards << text
                                                << QByteArray("Permission denied") << QByteArray();
    QTest::newRow("landlock: .incbin")
            << Sandbox::Landlock << incbin << text << QByteArray("Error") << QByteArray();
    QTest::newRow("landlock: .include")
            << Sandbox::Landlock << asmInclude << text << QByteArray("Error") << QByteArray();
    QTest::newRow("check: #include")
            << Sandbox::Check << include << text
            << QByteArray("sketch refused: #include \"{secret}\" reaches outside") << QByteArray();
    QTest::newRow("check: #include with ..")
            << Sandbox::Check << upwards << text << QByteArray("sketch refused: #include")
            << QByteArray();
    QTest::newRow("check: #include through a macro")
            << Sandbox::Check << byMacro << text
            << QByteArray("sketch refused: #include FILE names its file through a macro")
            << QByteArray();
    QTest::newRow("check: .incbin")
            << Sandbox::Check << incbin << text
            << QByteArray("sketch refused: assembler text with .incbin is not allowed")
            << QByteArray();
    QTest::newRow("check: .incbin spelled in pieces")
            << Sandbox::Check << spelled << text
            << QByteArray("sketch refused: assembler text with .incbin is not allowed")
            << QByteArray();
    QTest::newRow("check: .include")
            << Sandbox::Check << asmInclude << text
            << QByteArray("sketch refused: assembler text with .include is not allowed")
            << QByteArray();
    // The same through a tab the sketch includes.
    const QByteArray withTab = "#include \"private.h\"" + loop;
    QTest::newRow("landlock: #include in a tab")
            << Sandbox::Landlock << withTab << text << QByteArray("Permission denied")
            << QByteArray("#include \"{secret}\"\n");
    QTest::newRow("check: #include in a tab")
            << Sandbox::Check << withTab << text
            << QByteArray("sketch refused: private.h: #include \"{secret}\" reaches outside")
            << QByteArray("#include \"{secret}\"\n");
    QTest::newRow("check: .incbin in a tab")
            << Sandbox::Check << withTab << text
            << QByteArray("sketch refused: private.h: assembler text with .incbin is not allowed")
            << QByteArray(".incbin \"{secret}\"\n");
    // A core library: its folder is readable, its objects go to the build folder.
    const QByteArray withLibrary = "#include <EEPROM.h>\n"
                                   "void setup() { EEPROM.write(0, EEPROM.read(1) + 1); }\n"
                                   "void loop() {}\n";
    const QByteArray octets = "application/octet-stream";
    const QByteArray end = ":00000001FF";
    QTest::newRow("landlock: a sketch with a library compiles")
            << Sandbox::Landlock << withLibrary << octets << end << QByteArray();
    QTest::newRow("check: a sketch with a library compiles")
            << Sandbox::Check << withLibrary << octets << end << QByteArray();
    QTest::newRow("check: a good sketch compiles")
            << Sandbox::Check << kGoodSketch << octets << end << QByteArray();
}

void tst_CompileServer::privateFilesStayPrivate()
{
    QFETCH(CompileSettings::Sandbox, sandbox);
    QFETCH(QByteArray, sketch);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, tab);
    if (sandbox == CompileSettings::Sandbox::Landlock && Sandbox::abiVersion() < 1)
        QSKIP("this kernel has no Landlock");
    // On a root of its own the compile does not even see the file.
    if (sandbox == CompileSettings::Sandbox::Landlock && MountJail::available())
        answer.replace("Permission denied", "No such file or directory");

    QTemporaryDir privateDir;
    const QByteArray marker
            = "Zq" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const QString secret = privateDir.filePath(QStringLiteral("secret.txt"));
    QVERIFY(writeFile(secret,
                      marker + " is a line of the user's own\n" + QByteArray(600, 'x') + '\n'));
    sketch.replace("{secret}", secret.toUtf8());
    answer.replace("{secret}", secret.toUtf8());
    tab.replace("{secret}", secret.toUtf8());
    std::string form = formBody("arduinouno", sketch);
    if (!tab.isEmpty())
        form += "&file="
                + QByteArray("private.h:" + tab.toBase64()).toPercentEncoding().toStdString();

    QTemporaryDir temp;
    CompileSettings s = settings(temp.path());
    s.sandbox = sandbox;
    RunningServer server(s);
    const auto reply = server.client()->Post("/compiler", form, formType());
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    QCOMPARE(QByteArray::fromStdString(reply->get_header_value("Content-Type")), type);
    const QByteArray body = QByteArray::fromStdString(reply->body);
    QVERIFY2(body.contains(answer), body.constData());
    // Neither as text (gas quotes the first ten characters of a line, in
    // lower case) nor as image bytes (a hex image spells them in hex).
    QVERIFY2(!body.toLower().contains(marker.left(10).toLower()), body.constData());
    QVERIFY(!intelHexData(body).contains(marker));
    QCOMPARE(entryCount(temp.path()), 0);
}

void tst_CompileServer::outsidePathsDoNotExist_data()
{
    // {private} is a folder the test makes outside every folder a compile
    // may use; {missing} is a path that exists nowhere.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("seen");
    QTest::newRow("a file outside") << QByteArray("{private}/secret.h") << false;
    QTest::newRow("a folder outside") << QByteArray("{private}") << false;
    QTest::newRow("a file outside, reached upwards")
            << QByteArray("../../../../../../../../..{private}/secret.h") << false;
    QTest::newRow("a server file") << QByteArray("/etc/passwd") << false;
    QTest::newRow("a missing file") << QByteArray("{missing}") << false;
    // The control: a file the compile may read is seen.
    QTest::newRow("a core header")
            << QByteArray("/usr/share/arduino/hardware/arduino/avr/cores/arduino/Arduino.h")
            << true;
}

void tst_CompileServer::outsidePathsDoNotExist()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, seen);
    if (Sandbox::abiVersion() < 1)
        QSKIP("this kernel has no Landlock");
    QString reason;
    if (!MountJail::available(&reason))
        QSKIP(qPrintable(QStringLiteral("no mount namespace here: ") + reason));

    QTemporaryDir privateDir;
    QVERIFY(writeFile(privateDir.filePath(QStringLiteral("secret.h")), "int secret;\n"));
    path.replace("{private}", privateDir.path().toUtf8());
    path.replace("{missing}", privateDir.filePath(QStringLiteral("missing.h")).toUtf8());
    if (path.startsWith('/') && !seen)
        QVERIFY(QFileInfo::exists(QString::fromUtf8(path)) != path.endsWith("missing.h"));
    const QByteArray sketch = "#if __has_include(\"" + path
                              + "\")\n#error path-is-there\n#else\n#error path-is-not-there\n"
                                "#endif\nvoid setup() {}\nvoid loop() {}\n";

    QTemporaryDir temp;
    CompileSettings s = settings(temp.path());
    s.sandbox = CompileSettings::Sandbox::Landlock;
    RunningServer server(s);
    const auto reply
            = server.client()->Post("/compiler", formBody("arduinouno", sketch), formType());
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    const QByteArray body = QByteArray::fromStdString(reply->body);
    QVERIFY2(body.contains(seen ? "#error path-is-there" : "#error path-is-not-there"),
             body.constData());
    QCOMPARE(entryCount(temp.path()), 0);
    // And /boards says so.
    const auto boards = server.client()->Get("/boards");
    QVERIFY(boards);
    const QJsonObject sandbox = QJsonDocument::fromJson(QByteArray::fromStdString(boards->body))
                                        .object()
                                        .value(QStringLiteral("sandbox"))
                                        .toObject();
    QCOMPARE(sandbox.value(QStringLiteral("mountNamespace")).toBool(), true);
    QCOMPARE(sandbox.value(QStringLiteral("landlock")).toBool(), true);
}

QTEST_GUILESS_MAIN(tst_CompileServer)
#include "tst_compileserver.moc"
