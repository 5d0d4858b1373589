#pragma once

#include "portsource.h"

#include <QMutex>
#include <QStringList>
#include <QThread>

#include <atomic>

// Polls the serial ports once a second and reports the labelled list when it
// changed, on every pass while the last report was empty, and on request.
class comScan : public QThread
{
    Q_OBJECT
public:
    comScan();
    ~comScan() override;

    // Asks the loop to end, waits the loop's one second, then forgets the lists.
    void stop();

    // One enumeration: a port list entry per port, in the platform's order.
    QStringList getEnableCommPort() const;

    // The port's list entry (PortEntry): its name plus label, cut at a
    // character boundary to at most 49 UTF-8 bytes.
    static QString makeEntry(const PortInfo &port);

    // One pass of the loop, without its sleep. The loop calls it; tests drive it.
    void pollOnce();

public Q_SLOTS:
    void onComGetRecv();

Q_SIGNALS:
    void comSend(QStringList list);

protected:
    void run() override;

private:
    std::atomic<bool> stopped{false};
    QStringList comList1; // the last list reported
    QStringList comList2; // the list of the current pass
    int sendList2 = 0;
    // Held for a whole pass, for the copy in onComGetRecv() and for the
    // emptying in stop(), so none of them sees a list half replaced.
    mutable QMutex m_listMutex;
};
