#pragma once

#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

class QNetworkReply;
class microbit;
class onlineCompile;
class uno;

// One upload job: compiles a page's sketch on the compile server, then writes
// the image to an Uno or a micro:bit, keeps it, or shows its folder. It lives
// on the main thread; only run() executes on its own thread.
class burnThread : public QThread
{
    Q_OBJECT
public:
    burnThread(QString board, QString comNum, int burnType, QString interfaceType, QString code);
    ~burnThread() override;

    void setBoard(QString board);
    void setComNum(QString comNum);
    void setBurnType(int burnType);
    void setCode(QString code);
    QString getBoard();

    // Main thread, thread not running: issues the compile request. False for
    // a board this job does not handle; nothing is started then.
    bool getHttpFile();
    void onlineCompileFinished(QNetworkReply *reply);
    void onMicrobitPercentSend(int percent);

    void stop();
    // Main thread: ends the run's avrdude, now or as soon as it would start.
    void burnThread_kill_board_process();

Q_SIGNALS:
    void percentSend(QString com, int percent);
    // `detail` carries the compiler's message of a failed compile, else empty.
    void burnResultReport(QString board,
                          int burnType,
                          QString interfaceType,
                          QString port,
                          QString result,
                          QString message,
                          QString detail);

protected:
    void run() override;

private:
    void report(const QString &result, const QString &message, const QString &detail = QString());
    bool waitForCompile();
    void runUno(const QString &image);
    void runMicrobit(const QString &image);

    std::atomic<bool> stopped{false};
    QString com;
    QString type;
    int loadFlag;
    bool burnThread_reset = false;
    QString burnThread_board;
    QString burnThread_code;

    // Guards myuno: run() creates and deletes it while the kill may use it.
    QMutex unoLock;
    std::unique_ptr<uno> myuno;
    std::unique_ptr<microbit> mymicrobit;
    std::unique_ptr<onlineCompile> compile;
    // Raised by the kill; ends the run's avrdude even before it starts.
    std::atomic<bool> boardKilled{false};

    // Set (release) once the reply is judged and postResult/postDetail stored.
    std::atomic<bool> postOver{false};
    QString postResult;
    QString postDetail;
};
