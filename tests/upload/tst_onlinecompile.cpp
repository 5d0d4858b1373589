/*
 * Runs the onlineCompile client against a fake compile server on the loopback address and checks
 * what it sends, what it makes of each reply and what it leaves on disk. init() gives each row a
 * new server, build folder and settings. A test then sets the reply or changes the settings, and
 * compileOnce() posts one sketch and returns the verdict, file path and detail as an Outcome.
 * Replies and settings must therefore be in place before compileOnce() is called, and the requests
 * are read from the server afterwards.
 */
#include "fakecompileserver.h"
#include "filesizelimit.h"
#include "logcapture.h"
#include "onlinecompile.h"
#include "settings.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

// Lets verdicts_data() keep whole replies in a test column, which stores its values as QVariant.
Q_DECLARE_METATYPE(FakeCompileServer::Reply)

namespace {

// Copies of the client's results, which outlive the client that compileOnce() destroys on return.
struct Outcome
{
    QString verdict;
    QString filePath;
    QString detail;
};

// The id the client must send: MD5 of the first up, running, non-loopback
// interface's hardware address.
QString expectedUserId()
{
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if ((flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning)
            && !(flags & QNetworkInterface::IsLoopBack))
            return onlineCompile::md5Hex(interface.hardwareAddress());
    }
    // With no such interface the id is the MD5 of empty text, the value that the "empty input" row
    // of userId_data() spells out.
    return onlineCompile::md5Hex(QString());
}

} // namespace

class tst_OnlineCompile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void formBody_data();
    void formBody();
    void verdicts_data();
    void verdicts();
    void token_data();
    void token();
    void fileNames_data();
    void fileNames();
    void unwritableImage_data();
    void unwritableImage();
    void compilerMessageIsBounded();
    void userId_data();
    void userId();

private:
    std::optional<Outcome>
    compileOnce(const QString &code, const QString &folder, int timeoutMs = 0);

    std::unique_ptr<FakeCompileServer> m_server;
    std::unique_ptr<QTemporaryDir> m_build;
    Settings m_settings;
};

// QtTest calls this before each data row, not just once per test function. That is why tests can
// expect exactly one request and an empty build folder, and why a port or token changed by one row
// does not reach the next.
void tst_OnlineCompile::init()
{
    m_server = std::make_unique<FakeCompileServer>();
    QVERIFY(m_server->port() > 0);
    m_build = std::make_unique<QTemporaryDir>();
    m_settings = Settings();
    m_settings.compileHost = "127.0.0.1";
    m_settings.compilePort = m_server->port();
}

// Sends one compile request and waits for its reply. An empty result means that no reply finished
// within 20 seconds, so callers check it before they look at the Outcome.
std::optional<Outcome>
tst_OnlineCompile::compileOnce(const QString &code, const QString &folder, int timeoutMs)
{
    onlineCompile client("arduinouno", code, folder);
    client.setCompileServer(m_settings.compileHost, m_settings.compilePort);
    client.setCompileToken(m_settings.compileToken);
    client.setTimeout(timeoutMs);
    // Attached before post(), so the signal cannot be missed however soon the request ends.
    QSignalSpy finished(client.manager, &QNetworkAccessManager::finished);
    client.post();
    if (!finished.wait(20000))
        return std::nullopt;
    Outcome outcome;
    // The spy keeps the signal's arguments, and the first one is the reply that postFinish()
    // judges. Path and detail are read only after that call, so they belong to this reply.
    outcome.verdict = client.postFinish(finished.at(0).at(0).value<QNetworkReply *>());
    outcome.filePath = client.getFilePath();
    outcome.detail = client.getDetail();
    return outcome;
}

// The encoded column holds the exact bytes expected on the wire. Text is encoded byte by byte from
// its UTF-8 form, so "é" becomes %C3%A9 and "€" becomes %E2%82%AC.
void tst_OnlineCompile::formBody_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QByteArray>("encoded");
    // A bare plus in a form body is read as a space, so without the escape the sketch's "a+b"
    // would arrive as "a b".
    QTest::newRow("plus") << "a+b" << QByteArray("a%2Bb");
    QTest::newRow("space") << "a b" << QByteArray("a%20b");
    QTest::newRow("ampersand and equals") << "a&b=c" << QByteArray("a%26b%3Dc");
    QTest::newRow("percent") << "100%" << QByteArray("100%25");
    QTest::newRow("CR LF") << "a\r\nb" << QByteArray("a%0D%0Ab");
    QTest::newRow("non-ASCII") << QString::fromUtf8("é€") << QByteArray("%C3%A9%E2%82%AC");
    QTest::newRow("unreserved") << "Az09-._~" << QByteArray("Az09-._~");
    QTest::newRow("sketch") << "void setup(){}" << QByteArray("void%20setup%28%29%7B%7D");
    QTest::newRow("empty") << QString() << QByteArray();
}

void tst_OnlineCompile::formBody()
{
    QFETCH(QString, code);
    QFETCH(QByteArray, encoded);
    // Only the arrival of a reply matters here. The verdict is ignored, as the checks below look
    // at the request.
    QVERIFY(compileOnce(code, m_build->path()));

    const QList<FakeCompileServer::Request> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].method, QString("POST"));
    QCOMPARE(requests[0].path, QString("/compiler"));
    QCOMPARE(requests[0].contentType, QString("application/x-www-form-urlencoded"));
    // Compared as a whole, so the order of the fields and the lack of anything after the code are
    // fixed too.
    QCOMPARE(requests[0].body,
             "boardname=arduinouno&userid=" + expectedUserId().toLatin1()
                     + "&inocontent=" + encoded);
}

void tst_OnlineCompile::verdicts_data()
{
    QTest::addColumn<FakeCompileServer::Reply>("reply");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("detail");

    // The length is given because the first byte is zero, where a plain C string would end. The 12
    // bytes also hold a CR LF and 0xff, which would change if the image were handled as text on
    // its way to disk.
    const QByteArray image("\x00\x01:100000\r\n\xff", 12);
    // 10000 bytes sent in pieces: the stored file must hold all of them, not just the first piece.
    FakeCompileServer::Reply slow = FakeCompileServer::image(QByteArray(10000, 'x'));
    slow.chunked = true;
    FakeCompileServer::Reply json = FakeCompileServer::image("{}");
    json.contentType = "application/json";
    FakeCompileServer::Reply mixedCase = FakeCompileServer::image(image);
    mixedCase.contentType = "Application/Octet-Stream";

    QTest::newRow("image") << FakeCompileServer::image(image) << false << "ok" << QString();
    QTest::newRow("image in slow chunks") << slow << false << "ok" << QString();
    QTest::newRow("compile error") << FakeCompileServer::text("sketch.ino:3:1: error: expected ';'")
                                   << false << "Unknown error"
                                   << "sketch.ino:3:1: error: expected ';'";
    // The data function runs before init() has made the row's server, so its port is not known
    // yet. verdicts() replaces {port} with the real number.
    QTest::newRow("404") << FakeCompileServer::status(404) << false << "network error"
                         << "the compile server at 127.0.0.1:{port} answered HTTP 404";
    QTest::newRow("500") << FakeCompileServer::status(500) << false << "network error"
                         << "the compile server at 127.0.0.1:{port} answered HTTP 500";
    // What a lab's server, or a proxy in front of several, answers when full.
    FakeCompileServer::Reply busy = FakeCompileServer::text("busy: all 4 compile slots are in use");
    // The server's own text already starts with "busy:" and is kept as it is, with the Retry-After
    // value of 3 added in brackets.
    busy.status = 503;
    busy.retryAfter = "3";
    QTest::newRow("503 from the server")
            << busy << false << "network error"
            << "busy: all 4 compile slots are in use (it asks to try again in 3 s)";
    // The same status with an HTML body: the page's markup must not reach the user, so a general
    // sentence takes its place.
    FakeCompileServer::Reply proxyBusy = FakeCompileServer::status(503);
    proxyBusy.contentType = "text/html";
    proxyBusy.body = "<html><body><h1>503 Service Unavailable</h1></body></html>";
    QTest::newRow("503 from a proxy")
            << proxyBusy << false << "network error"
            << "busy: the compile server at 127.0.0.1:{port} has no free compile slot or no "
               "instance ready; try again in a moment";
    FakeCompileServer::Reply notAllowed = FakeCompileServer::text(
            "not allowed: this compile server needs a token; set compile-token-file");
    notAllowed.status = 403;
    QTest::newRow("403") << notAllowed << false << "network error"
                         << "not allowed: this compile server needs a token; set "
                            "compile-token-file";
    // Unlike the reply above, this text does not begin with "not allowed:", so the client is
    // expected to put that in front.
    FakeCompileServer::Reply foreignHost
            = FakeCompileServer::text("forbidden host: the Host header");
    foreignHost.status = 403;
    QTest::newRow("403 for the host") << foreignHost << false << "network error"
                                      << "not allowed: forbidden host: the Host header";
    // A 408 is worded just like the client's own timeout in the next row, and the server's text is
    // dropped.
    FakeCompileServer::Reply late = FakeCompileServer::text("request timed out");
    late.status = 408;
    QTest::newRow("408") << late << false << "network error"
                         << "timed out: the compile server at 127.0.0.1:{port} did not answer "
                            "in time";
    QTest::newRow("no answer in time")
            << FakeCompileServer::never() << false << "network error"
            << "timed out: the compile server at 127.0.0.1:{port} did not answer in time";
    // The image is never delivered in this row, because verdicts() points the client at another
    // port.
    QTest::newRow("refused") << FakeCompileServer::image(image) << true << "network error"
                             << "unreachable: the compile server at 127.0.0.1:{port} cannot be "
                                "reached: Connection refused";
    // Neither an image nor text: nothing is stored, and the body is not shown as a detail either.
    QTest::newRow("other type") << json << false << "Unknown error" << QString();
    // The content type is compared with case, so these bytes are not stored although the same body
    // passes in the "image" row.
    QTest::newRow("type in other case") << mixedCase << false << "Unknown error" << QString();
}

void tst_OnlineCompile::verdicts()
{
    QFETCH(FakeCompileServer::Reply, reply);
    QFETCH(bool, refused);
    QFETCH(QString, verdict);
    QFETCH(QString, detail);
    m_server->setReply(reply);
    // Listens briefly to obtain a free port and then closes it, so that connecting there is
    // refused. The number has to be read before close(), after which serverPort() returns 0.
    if (refused) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        m_settings.compilePort = closed.serverPort();
        closed.close();
    }

    // Created before the compile, so that the lines logged during it are there for the checks
    // below.
    LogCapture log;
    // 1500 ms is well under the 20 seconds compileOnce() waits, so in the row without an answer it
    // is the client's timeout that ends the request.
    const auto outcome = compileOnce("void loop(){}", m_build->path(), 1500);
    QVERIFY(outcome);
    QCOMPARE(outcome->verdict, verdict);
    QCOMPARE(outcome->detail,
             QString(detail).replace("{port}", QString::number(m_settings.compilePort)));
    const QStringList files = QDir(m_build->path()).entryList(QDir::Files);
    if (verdict == "ok") {
        QCOMPARE(outcome->filePath, m_build->path() + "/sketch.ino.hex");
        QFile file(outcome->filePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), reply.body);
        QVERIFY(log.contains("compile ok:attachment; filename=sketch.ino.hex"));
    } else {
        // Without a stored image the path stays the bare build folder, and no partial or empty
        // file may remain in it.
        QCOMPARE(outcome->filePath, m_build->path());
        QVERIFY2(files.isEmpty(), qPrintable(files.join(',')));
    }
    if (verdict == "network error")
        QVERIFY(log.contains("reply has err"));
    // Only text from a compile that was answered is logged as a compiler message. Details of
    // network errors are covered by the check above.
    if (!detail.isEmpty() && verdict != "network error")
        QVERIFY(log.contains("compiler message:" + detail));
}

void tst_OnlineCompile::token_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::newRow("none set") << QByteArray();
    QTest::newRow("lab token") << QByteArray("0123456789abcdef-lab");
}

void tst_OnlineCompile::token()
{
    // Sent beside the form only when the settings have one.
    QFETCH(QByteArray, token);
    m_settings.compileToken = token;
    QVERIFY(compileOnce("x", m_build->path()));
    const QList<FakeCompileServer::Request> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    // With no token set this expects an empty value.
    QCOMPARE(requests[0].token, token);
    // The first 21 bytes are "boardname=arduinouno&", which shows that the token does not push its
    // way into the front of the form.
    QCOMPARE(requests[0].body.left(21), QByteArray("boardname=arduinouno&"));
}

// The name is what follows "filename=", or the whole header if that key is absent, cut down to the
// part after the last slash or backslash. "../../up/evil.hex" thus becomes "evil.hex", while "up/"
// and ".." leave no usable name.
void tst_OnlineCompile::fileNames_data()
{
    QTest::addColumn<QByteArray>("disposition");
    QTest::addColumn<bool>("hasHeader");
    QTest::addColumn<QString>("name"); // empty: no image can be stored

    QTest::newRow("plain") << QByteArray("attachment; filename=sketch.ino.hex") << true
                           << "sketch.ino.hex";
    // Quotes are not stripped and end up as part of the file name on disk.
    QTest::newRow("quoted") << QByteArray("attachment; filename=\"a.hex\"") << true << "\"a.hex\"";
    QTest::newRow("slashes") << QByteArray("attachment; filename=../../up/evil.hex") << true
                             << "evil.hex";
    QTest::newRow("backslashes") << QByteArray("attachment; filename=C:\\tmp\\b.hex") << true
                                 << "b.hex";
    QTest::newRow("no filename= key") << QByteArray("sketch.hex") << true << "sketch.hex";
    QTest::newRow("missing header") << QByteArray() << false << QString();
    QTest::newRow("empty name") << QByteArray("attachment; filename=") << true << QString();
    QTest::newRow("only dots") << QByteArray("attachment; filename=..") << true << QString();
    QTest::newRow("folder only") << QByteArray("attachment; filename=up/") << true << QString();
}

void tst_OnlineCompile::fileNames()
{
    QFETCH(QByteArray, disposition);
    QFETCH(bool, hasHeader);
    QFETCH(QString, name);
    FakeCompileServer::Reply reply = FakeCompileServer::image("IMAGE");
    // Keeps a missing header apart from one that is present but empty.
    reply.disposition = hasHeader ? std::optional<QByteArray>(disposition) : std::nullopt;
    m_server->setReply(reply);

    QTemporaryDir outer;
    // The build folder sits inside another temporary folder, so a file written one level too high
    // shows up in the last check.
    const QString folder = outer.path() + "/build";
    QVERIFY(QDir().mkpath(folder));
    const auto outcome = compileOnce("x", folder);
    QVERIFY(outcome);
    // A reply of the right type still fails when it gives no name: there is a verdict of its own,
    // and the path stays the folder.
    if (name.isEmpty()) {
        QCOMPARE(outcome->verdict, QString("no image file name in the compile reply"));
        QCOMPARE(outcome->filePath, folder);
    } else {
        QCOMPARE(outcome->verdict, QString("ok"));
        QCOMPARE(outcome->filePath, folder + "/" + name);
    }
    // Nothing lands anywhere but directly in the build folder.
    QCOMPARE(QDir(folder).entryList(QDir::Files),
             name.isEmpty() ? QStringList() : QStringList{name});
    QCOMPARE(QDir(outer.path()).entryList(QDir::Files), QStringList());
}

// A limit of 0 means that none is set. The other row allows 1000 bytes for an image of 65536, so
// opening the file can succeed while writing it in full cannot.
void tst_OnlineCompile::unwritableImage_data()
{
    QTest::addColumn<bool>("missingFolder");
    QTest::addColumn<int>("fileSizeLimit");
    QTest::newRow("folder missing") << true << 0;
    QTest::newRow("disk full") << false << 1000;
}

void tst_OnlineCompile::unwritableImage()
{
    QFETCH(bool, missingFolder);
    QFETCH(int, fileSizeLimit);
    m_server->setReply(FakeCompileServer::image(QByteArray(64 * 1024, 'h')));
    const QString folder = missingFolder ? m_build->path() + "/gone" : m_build->path();

    std::optional<Outcome> outcome;
    {
        // The inner scope destroys the limit as soon as the compile is over, before the checks run
        // and before QtTest goes on to other rows.
        std::unique_ptr<FileSizeLimit> limit;
        if (fileSizeLimit)
            limit = std::make_unique<FileSizeLimit>(rlim_t(fileSizeLimit));
        outcome = compileOnce("x", folder);
    }
    QVERIFY(outcome);
    // Only the start is compared, since the reason after it differs between a missing folder and a
    // failed write.
    QVERIFY2(outcome->verdict.startsWith("cannot write image: "), qPrintable(outcome->verdict));
    QCOMPARE(outcome->filePath, folder);
}

void tst_OnlineCompile::compilerMessageIsBounded()
{
    QByteArray message;
    // Builds just over 100 KiB. The two-byte "é" in each line makes it possible for a cut at a
    // fixed byte count to fall inside a character.
    while (message.size() < 100 * 1024)
        message += QString::fromUtf8("é line of the compiler's output\n").toUtf8();
    m_server->setReply(FakeCompileServer::text(message));
    LogCapture log;
    const auto outcome = compileOnce("x", m_build->path());
    QVERIFY(outcome);
    QCOMPARE(outcome->verdict, QString("Unknown error"));
    const QByteArray detail = outcome->detail.toUtf8();
    QVERIFY(detail.size() <= onlineCompile::kDetailLimit);
    // A UTF-8 character has at most 4 bytes, so dropping a split one costs at most 3. The detail
    // must therefore lie between kDetailLimit - 3 and kDetailLimit bytes.
    QVERIFY(detail.size() > onlineCompile::kDetailLimit - 4);
    // Also catches a split character: decoding half of one gives a replacement character, and the
    // detail would no longer be a prefix of the message.
    QVERIFY(message.startsWith(detail));
    // Without this flag the test would pass when no compiler message was logged at all.
    bool logged = false;
    for (const QString &line : log.lines()) {
        if (line.startsWith("compiler message:")) {
            logged = true;
            // The extra 32 bytes leave room for the "compiler message:" prefix, which takes 17.
            QVERIFY(line.toUtf8().size() <= onlineCompile::kLogLimit + 32);
        }
    }
    QVERIFY(logged);
}

void tst_OnlineCompile::userId_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("id");
    QTest::newRow("empty input") << QString() << "d41d8cd98f00b204e9800998ecf8427e";
    // The address is hashed as text, with its colons and capital letters, and the id is written in
    // lower-case hex.
    QTest::newRow("MAC") << "02:FC:00:00:00:01"
                         << "682684c873e6ce52721f1014633bcca1";
}

void tst_OnlineCompile::userId()
{
    QFETCH(QString, address);
    QFETCH(QString, id);
    // expectedUserId() relies on md5Hex() itself, so the function is first held to fixed values.
    // Only then does the comparison with the client's id below mean anything.
    QCOMPARE(onlineCompile::md5Hex(address), id);
    LogCapture log;
    // Nothing is posted here: the id and its log line must be available without a request.
    onlineCompile client("microbit", "x", m_build->path());
    QCOMPARE(client.getMacMd5(), expectedUserId());
    QVERIFY(log.contains("md5:" + expectedUserId()));
}

// QCoreApplication is enough here, so no display is needed. The .moc file is included because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_OnlineCompile)
#include "tst_onlinecompile.moc"
