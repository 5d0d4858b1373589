/*
 * Polls the ports on its own thread and emits the list of entries when it differs from the last
 * one sent. Each pass compares and replaces the lists under m_listMutex and emits once the lock is
 * gone. An enumeration also stores the raw ports in ScannedPorts, while a request through
 * onComGetRecv() is answered from the last list without a new enumeration.
 */
#include "comscan.h"

#include "scanlog.h"

#include "portentry.h"
#include "scannedports.h"

#include <QDebug>
#include <QMutexLocker>

namespace {

constexpr unsigned long kPollIntervalMs = 1000;

// Repeated entries are not counted: a list with one entry twice and a list with it once contain
// each other.
bool containsAll(const QStringList &list, const QStringList &entries)
{
    for (const QString &entry : entries) {
        if (!list.contains(entry))
            return false;
    }
    return true;
}

} // namespace

comScan::comScan()
{
    comList1.clear();
    comList2.clear();
    sendList2 = 0;
}

comScan::~comScan()
{
    qCDebug(lcScan, "~comScan");
    stopped = true;
    ScannedPorts::clear();
}

void comScan::run()
{
    while (!stopped) {
        // The sleep comes first, so the first list is sent about a second after the start.
        QThread::msleep(kPollIntervalMs);
        pollOnce();
    }
}

void comScan::pollOnce()
{
    QStringList toSend;
    bool send = false;
    {
        QMutexLocker lock(&m_listMutex);
        sendList2 = 0;
        comList2.clear();
        if (comList1.isEmpty()) {
            comList1 = getEnableCommPort();
            toSend = comList1;
            send = true;
        } else {
            comList2 = getEnableCommPort();
            // Membership only: the same entries in another order are no change.
            if (!containsAll(comList2, comList1) || !containsAll(comList1, comList2))
                sendList2 = 1;
            if (sendList2 == 1) {
                toSend = comList2;
                comList1 = comList2;
                send = true;
            }
        }
    }
    // Emitted without the lock: a directly connected slot that calls onComGetRecv() would
    // otherwise lock the same non-recursive mutex again and hang.
    if (send)
        Q_EMIT comSend(toSend);
}

void comScan::stop()
{
    stopped = true;
    // The sleep stays ahead of the lock, since holding the mutex through it would block a pass
    // that is due.
    QThread::msleep(kPollIntervalMs);
    QMutexLocker lock(&m_listMutex);
    comList1.clear();
    comList2.clear();
    ScannedPorts::clear();
}

void comScan::onComGetRecv()
{
    QStringList copy;
    {
        QMutexLocker lock(&m_listMutex);
        copy = comList1;
    }
    Q_EMIT comSend(copy);
}

QStringList comScan::getEnableCommPort() const
{
    QStringList result;
    const QList<PortInfo> ports = PortSource::instance()->ports();
    // Uploads check their port against this pass rather than enumerate again.
    ScannedPorts::store(ports);
    for (const PortInfo &port : ports)
        result.append(makeEntry(port));
    return result;
}

QString comScan::makeEntry(const PortInfo &port)
{
    return PortEntry::of(port.portName, port.vendorIdentifier, port.productIdentifier).toString();
}
