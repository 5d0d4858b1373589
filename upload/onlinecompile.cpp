/*
 * Builds a form from a board name and a sketch, posts it over HTTP, and turns the reply into a
 * verdict and, on success, an image file on disk. The constructor starts the form; addFiles() and
 * the server, token and timeout setters must run before post(), which reads their values once.
 * Body chunks gather in fileArray as they arrive. The owner calls postFinish() after the reply has
 * finished; it takes the remaining bytes and picks the outcome from the reply's error and content
 * type, leaving any explanation in detail.
 */
#include "onlinecompile.h"

#include "uploadlog.h"

#include "settings.h"
#include "sharedtoken.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
QString boundedText(const QByteArray &bytes, int limit)
{
    if (bytes.size() <= limit)
        return QString::fromUtf8(bytes);
    // bytes.at(end) is the first byte to be dropped. While it is a continuation byte (10xxxxxx)
    // the cut would fall inside a character, so the cut moves back. With limit 4 and "abc"
    // followed by the two bytes C3 A9, end goes from 4 to 3 and "abc" is returned.
    int end = limit;
    while (end > 0 && (quint8(bytes.at(end)) & 0xC0) == 0x80)
        --end;
    return QString::fromUtf8(bytes.left(end));
}

// A null value would drop the pair's "=" from the form.
QString formValue(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

// True for an empty name as well, since the loop then finds nothing to object to; storeImage()
// relies on this to refuse "", "." and ".." with one test.
bool onlyDots(const QString &name)
{
    for (const QChar c : name) {
        if (c != QLatin1Char('.'))
            return false;
    }
    return true;
}

} // namespace

onlineCompile::onlineCompile(QString _board,
                             QString _code,
                             QString _filePath,
                             const QString &_boardVariant)
    : manager(new QNetworkAccessManager(this))
    , filePath(_filePath)
    , compileHost(Settings().compileHost)
    , compilePort(Settings().compilePort)
{
    // The order of these calls is the order of the fields in the posted form; the files that
    // addFiles() appends later follow the main sketch.
    postData.addQueryItem(QStringLiteral("boardname"), formValue(_board));
    if (!_boardVariant.isEmpty())
        postData.addQueryItem(QStringLiteral("board-variant"),
                              QString::fromLatin1(QUrl::toPercentEncoding(_boardVariant)));
    postData.addQueryItem(QStringLiteral("userid"), getMacMd5());
    // Encoded once here; QUrlQuery keeps the escapes, so '+' arrives as %2B.
    postData.addQueryItem(QStringLiteral("inocontent"),
                          formValue(QString::fromLatin1(QUrl::toPercentEncoding(_code))));
}

onlineCompile::~onlineCompile()
{
    qCDebug(lcUpload, "~onlineCompile");
    // The replies are children of the manager and are deleted with it, so `reply` dangles from
    // here on and is cleared below.
    delete manager; // abandons a request in flight: no finished signal follows
    manager = nullptr;
    reply = nullptr;
    fileArray.clear();
}

QString onlineCompile::md5Hex(const QString &hardwareAddress)
{
    return QString::fromLatin1(
            QCryptographicHash::hash(hardwareAddress.toLatin1(), QCryptographicHash::Md5).toHex());
}

// Takes the first matching interface in the order Qt lists them, so the result can change when
// interfaces come up or go down. If none matches, the address stays empty and its hash is still
// returned, so the form has a "userid" either way.
QString onlineCompile::getMacMd5()
{
    QString address;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const QNetworkInterface::InterfaceFlags flags = interface.flags();
        if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning)
            && !flags.testFlag(QNetworkInterface::IsLoopBack)) {
            address = interface.hardwareAddress();
            break;
        }
    }
    const QString md5 = md5Hex(address);
    qCDebug(lcUpload).noquote() << "md5:" + md5;
    return md5;
}

// Appends to the form built by the constructor, so calling it twice sends the files twice, and
// calling it after post() has no effect on the request. Each value is percent-encoded before
// QUrlQuery sees it, as the sketch is, so that "&", "=" and "+" in a file cannot break up the
// form.
void onlineCompile::addFiles(const SketchFiles &files)
{
    for (const QByteArray &value : files.formValues())
        postData.addQueryItem(
                SketchFiles::formField(),
                QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(value))));
}

void onlineCompile::setCompileServer(const QString &host, quint16 port)
{
    compileHost = host;
    compilePort = port;
}

// Sets `reply`, which postFinish() and its helpers read without a null check, so this has to come
// first. The finished signal is not connected here: the owner listens for it and then calls
// postFinish().
void onlineCompile::post()
{
    qCDebug(lcUpload).noquote() << "compile post";
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(compileHost, QUrl::TolerantMode);
    url.setPort(compilePort);
    url.setPath(QStringLiteral("/compiler"), QUrl::TolerantMode);

    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    if (!compileToken.isEmpty())
        request.setRawHeader(SharedToken::kHeader, compileToken);
    if (timeoutMs > 0)
        request.setTransferTimeout(timeoutMs);
    // The form is serialised at this point; later changes to postData do not reach the server.
    reply = manager->post(request, postData.toString(QUrl::FullyEncoded).toUtf8());
    connect(reply, &QNetworkReply::readyRead, this, &onlineCompile::readContent);
}

void onlineCompile::readContent()
{
    qCDebug(lcUpload).noquote() << "compile readcontent";
    fileArray.append(reply->readAll());
}

// The order of the tests matters: a transport or HTTP error is decided first, and only an
// error-free reply is judged by its content type. The returned text is "ok" only when storeImage()
// wrote the file.
QString onlineCompile::postFinish(QNetworkReply *_reply)
{
    Q_UNUSED(_reply) // the same reply as `reply`, which the decision reads
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcUpload).noquote() << "reply has err";
        fileArray.append(reply->readAll());
        // errorDetail() reads the body from fileArray, so the rest of the body is appended before
        // this call and the array is cleared only after it.
        detail = errorDetail();
        qCDebug(lcUpload).noquote() << "compile server:" + detail;
        fileArray.clear();
        return QStringLiteral("network error");
    }
    qCDebug(lcUpload).noquote() << "reply no err";
    // Whatever readyRead has not delivered yet belongs to the body too.
    fileArray.append(reply->readAll());
    const QString contentType = QString::fromUtf8(reply->rawHeader("Content-Type"));
    QString verdict;
    // Here the HTTP exchange itself succeeded; plain text in place of an image is the compiler's
    // message, which goes to detail with a larger bound than the log gets.
    if (contentType.contains(QLatin1String("text/plain"))) {
        qCDebug(lcUpload).noquote() << "compile error:" + reply->errorString();
        detail = boundedText(fileArray, kDetailLimit);
        qCDebug(lcUpload).noquote() << "compiler message:" + boundedText(fileArray, kLogLimit);
        verdict = reply->errorString();
    } else if (contentType.contains(QLatin1String("application/octet-stream"))) {
        verdict = storeImage();
    } else {
        qCDebug(lcUpload).noquote() << "compile nothing:" + reply->errorString();
        verdict = reply->errorString();
    }
    fileArray.clear();
    return verdict;
}

// Writes fileArray under the name given in Content-Disposition. For "attachment;
// filename=out/a.hex" the split leaves "out/a.hex" and the path cut leaves "a.hex"; without a
// separator lastIndexOf() gives -1, and mid(0) keeps the whole name. An existing file of that name
// is overwritten.
QString onlineCompile::storeImage()
{
    const QString disposition = QString::fromUtf8(reply->rawHeader("Content-Disposition"));
    qCDebug(lcUpload).noquote() << "compile ok:" + disposition;
    QString name = disposition.split(QStringLiteral("filename=")).last();
    // Only the last path component: the image always lands in the build folder.
    name = name.mid(name.lastIndexOf(QRegularExpression(QStringLiteral("[/\\\\]"))) + 1);
    qCDebug(lcUpload).noquote() << name;
    if (onlyDots(name)) {
        qCDebug(lcUpload).noquote() << "compile reply names no usable file:" << disposition;
        return QStringLiteral("no image file name in the compile reply");
    }

    const QString path = filePath + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCDebug(lcUpload).noquote() << "cannot create image" << path << file.errorString();
        return QStringLiteral("cannot write image: ") + file.errorString();
    }
    // flush() pushes Qt's buffer out now, so that an error such as a full disk is seen here and
    // not lost in close(), whose errors are not reported.
    if (file.write(fileArray) != fileArray.size() || !file.flush()) {
        // Taken before close(), which can reset the file's error text.
        const QString why = file.errorString();
        file.close();
        qCDebug(lcUpload).noquote() << "cannot write image" << path << why;
        return QStringLiteral("cannot write image: ") + why;
    }
    file.close();
    // Changes meaning here from the folder to the stored image's path, which getFilePath() then
    // returns. After a failure it is still the folder.
    filePath = path;
    return QStringLiteral("ok");
}

// A colon in the host means an IPv6 literal, which needs brackets to keep it apart from the port:
// "::1" with port 80 becomes "[::1]:80".
QString onlineCompile::serverAddress() const
{
    return compileHost.contains(QLatin1Char(':'))
                   ? QStringLiteral("[%1]:%2").arg(compileHost).arg(compilePort)
                   : QStringLiteral("%1:%2").arg(compileHost).arg(compilePort);
}

QString onlineCompile::errorDetail() const
{
    // Zero when no HTTP answer arrived at all, which is what leads to the "unreachable" text at
    // the end.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The server's own words, when it sent some; a proxy's page is not for the user.
    const bool hasText = reply->rawHeader("Content-Type").contains("text/plain");
    const QString text = hasText ? boundedText(fileArray, 2048).trimmed() : QString();
    // Puts the prefix on once: "no slot" becomes "busy: no slot", while a text that already starts
    // with "busy: " stays as it is. Without server text the fallback is used.
    const auto withPrefix = [&text](const QString &prefix, const QString &fallback) {
        if (text.isEmpty())
            return prefix + fallback;
        return text.startsWith(prefix) ? text : prefix + text;
    };
    if (status == 503) {
        QString busy = withPrefix(QStringLiteral("busy: "),
                                  QStringLiteral("the compile server at %1 has no free compile "
                                                 "slot or no instance ready; try again in a "
                                                 "moment")
                                          .arg(serverAddress()));
        const QByteArray retry = reply->rawHeader("Retry-After").trimmed();
        if (!retry.isEmpty())
            busy += QStringLiteral(" (it asks to try again in %1 s)")
                            .arg(QString::fromLatin1(retry));
        return busy;
    }
    if (status == 403) {
        return withPrefix(QStringLiteral("not allowed: "),
                          QStringLiteral("the compile server at %1 refused this computer")
                                  .arg(serverAddress()));
    }
    // Qt reports a request aborted by its transfer timeout as OperationCanceledError, so that
    // error counts as a timeout too. This test must precede the general status test below, which
    // would otherwise take a 408.
    if (status == 408 || reply->error() == QNetworkReply::TimeoutError
        || reply->error() == QNetworkReply::OperationCanceledError) {
        return QStringLiteral("timed out: the compile server at %1 did not answer in time")
                .arg(serverAddress());
    }
    if (status > 0) {
        return QStringLiteral("the compile server at %1 answered HTTP %2")
                .arg(serverAddress())
                .arg(status);
    }
    // The two-argument arg() fills both places in one pass, so a percent sign in the address is
    // not taken for a place marker.
    return QStringLiteral("unreachable: the compile server at %1 cannot be reached: %2")
            .arg(serverAddress(), reply->errorString());
}

QString onlineCompile::getFilePath()
{
    return filePath;
}
