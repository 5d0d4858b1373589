#pragma once

#include "sketchfiles.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrlQuery>

class QNetworkAccessManager;
class QNetworkReply;

// Posts one sketch to the compile server and stores the image it answers
// with in the build folder. One object serves exactly one request.
class onlineCompile : public QObject
{
    Q_OBJECT
public:
    // Bounds of the compiler's message kept for the page and written to the log.
    static constexpr int kDetailLimit = 64 * 1024;
    static constexpr int kLogLimit = 4096;

    // A non-empty `_boardVariant` goes in the form as "board-variant", beside
    // "boardname", for a board whose variants share one name (a micro:bit V2
    // is "microbit" with "v2"); a server that does not know the field
    // ignores it.
    onlineCompile(QString _board,
                  QString _code,
                  QString _filePath,
                  const QString &_boardVariant = QString());
    ~onlineCompile() override;

    // MD5 of the first up, running, non-loopback interface's hardware address.
    QString getMacMd5();
    // 32 lower-case hex digits of the MD5 of `hardwareAddress` in Latin-1.
    static QString md5Hex(const QString &hardwareAddress);

    // The sketch's other files, one "file" field each after the main sketch;
    // none for a sketch of one file, whose form stays as it was.
    void addFiles(const SketchFiles &files);
    // Where post() sends the sketch; the process's settings unless set.
    void setCompileServer(const QString &host, quint16 port);
    // The lab's shared token, sent beside the form; none when empty.
    void setCompileToken(const QByteArray &token) { compileToken = token; }
    // Gives up on the request after `ms` (0: never, the default).
    void setTimeout(int ms) { timeoutMs = ms; }
    void post();
    // Judges the finished reply: "ok" once the image is stored, otherwise why not.
    QString postFinish(QNetworkReply *_reply);
    QString getFilePath();
    // What the user is told beside the verdict, or a null string: the
    // compiler's message of a failed compile (bounded), or why the server
    // gave none: "busy: ...", "not allowed: ...", "timed out: ...",
    // "unreachable: ...".
    QString getDetail() const { return detail; }

    // Owned through the QObject tree: the replies die with it, so a request
    // still in flight when this object goes never finishes.
    QNetworkAccessManager *manager = nullptr;
    QNetworkReply *reply = nullptr;

private Q_SLOTS:
    void readContent();

private:
    QString storeImage();
    // The detail of a reply that reports an error.
    QString errorDetail() const;
    QString serverAddress() const;

    QByteArray fileArray;
    QUrlQuery postData;
    QString filePath;
    QString detail;
    QString compileHost;
    quint16 compilePort;
    QByteArray compileToken;
    int timeoutMs = 0;
};
