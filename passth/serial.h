#pragma once

#include "flowcounters.h"
#include "flowgate.h"
#include "heldports.h"

#include <QByteArray>
#include <QMutex>
#include <QSerialPort>
#include <QString>
#include <QThread>

#include "portwaiter.h"

#include <atomic>
#include <deque>
#include <memory>

// One serial port held for one page. The main thread opens, configures and
// closes the port while the worker's thread is not running; between an open
// and the following close the port object belongs to the worker's thread,
// which alone reads and writes it. Nothing ever uses the port from two
// threads at once.
class serial : public QThread
{
    Q_OBJECT
public:
    serial(QString port, QString type, int baud, int id);
    ~serial() override;

    // What openSerialPort and closeSerialPort return; the page's replies
    // are chosen by these values.
    static constexpr int kDone = 1;         // opened, or closed
    static constexpr int kAlready = 2;      // already open, or was not open
    static constexpr int kFailed = -1;      // refused by the platform, or still open
    static constexpr int kNotThisPort = -2; // the worker's port is another

    // kDone opened, kAlready already open, kFailed refused, kNotThisPort.
    int openSerialPort(QString comNum);
    // Why the last open returned kFailed: an unacceptable name or the platform's reason.
    QString openError() const { return m_openError; }
    // kDone closed, kAlready was not open, kFailed still open, kNotThisPort.
    int closeSerialPort(QString comNum);
    void stop();

    // The high- and low-water marks of both directions: the bytes read from
    // the port and not yet taken by the page, past which the worker stops
    // reading the port, and the bytes queued for the port, past which
    // writeSerial asks the page to hold back. Only while the worker is not running.
    void setMarks(qint64 high, qint64 low);

    // Queues bytes for the port; the worker's thread writes them in order.
    // False once the queue has passed its high-water mark: the caller then
    // holds back until roomToWrite().
    bool writeSerial(const QByteArray &data);
    // Bytes queued by writeSerial that the worker has not yet taken.
    qint64 pendingWriteBytes() const;

    // Main thread: the page's socket has taken `bytes` of what this worker read.
    void takenByPage(qint64 bytes);
    // Before a start: bytes read earlier that are still on their way to the
    // page, so a new or restarted worker counts them against its mark.
    void setPageBacklog(qint64 bytes);
    // Bytes read from the port that the page has not yet taken.
    qint64 pageBacklog() const { return m_toPage.waiting(); }
    // The open port's counters, or null while none is open. Main thread, or
    // the worker's thread while it runs.
    FlowCounters *flow() const { return m_flow.get(); }

    // Runs on the main thread. Reports the loss of the device once per open.
    void onError(QSerialPort::SerialPortError serialPortError);

Q_SIGNALS:
    void sendSerialMsg(QByteArray msg, int id);
    void serialUnFinded(QString com, QString type, int id);
    // Emitted on the worker's thread: the queue for the port is under its
    // low-water mark again after writeSerial said to hold back.
    void roomToWrite();

protected:
    void run() override;

private:
    bool matches(const QString &comNum) const;
    bool portIsOpen() const;
    void reclaimPort();
    void forwardError(QSerialPort::SerialPortError error);
    bool deviceLostOnWorker();
    // Waits for bytes from the port (only while the page has room for them),
    // a wake-up or room to write, however long that takes.
    PortWaiter::Event waitForPort(bool read);
    // Hands what the port object holds to the page, taking first what the
    // port has ready when `more` is set.
    void deliver(bool more);
    // Tells the port's counters when reading stops for the page, and resumes.
    void showPaused(bool paused);
    // Sets the stop flag and ends the worker's wait: every stop goes through here.
    void requestStop();
    void takeWhatHasArrived();
    void writePending();
    void flushPending();

    QString _port;
    QString _type;
    int _baud;
    int _id;
    std::unique_ptr<QSerialPort> my_serialport;
    std::atomic<bool> stopped{false};

    QThread *m_home = nullptr; // the thread that owns the worker and opens the port
    QString m_openError;
    HeldPorts::Hold m_hold;               // from a successful open to its close
    std::shared_ptr<FlowCounters> m_flow; // as long as m_hold
    // The open port's descriptor, for the hang-up test on m_home.
    PortWaiter::Descriptor m_descriptor = PortWaiter::kNoDescriptor;
    bool m_lossArmed = false; // a loss is reported at most once per open; main thread only
    PortWaiter m_waiter;      // ends its wait on every write, stop, close and destruction

    mutable QMutex m_writeMutex;
    std::deque<QByteArray> m_outgoing;
    qint64 m_outgoingBytes = 0;

    FlowGate m_toPage;          // produced by the worker, taken by the page's socket
    FlowGate m_toDevice;        // produced by the page, taken by the worker
    bool m_shownPaused = false; // the worker's thread only
};
