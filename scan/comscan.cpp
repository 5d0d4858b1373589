#include "comscan.h"

#include "scanlog.h"

#include "scannedports.h"

#include <QDebug>
#include <QMutexLocker>

namespace {

constexpr int kMaxEntryBytes = 49;
constexpr unsigned long kPollIntervalMs = 1000;

struct BoardLabel
{
    quint16 vendorId;
    quint16 productId;
    const char *label;
};

// Tried in order; the first match wins.
constexpr BoardLabel kBoardLabels[] = {
        {0x0D28, 0x0204, "-Microbit"},
        {0x1A86, 0x7523, "-CH340"},
        {0x2341, 0x0043, "-Uno"},
        {0x2341, 0x8036, "-Leonardo"},
        {0x2341, 0x0036, "-Leonardo-bootloader"},
        {0x0403, 0x6001, "-FT232"},
        {0x10C4, 0xEA60, "-mPython"},
};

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
    if (send)
        Q_EMIT comSend(toSend);
}

void comScan::stop()
{
    stopped = true;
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

QString comScan::boardLabel(quint16 vendorId, quint16 productId)
{
    for (const BoardLabel &entry : kBoardLabels) {
        if (entry.vendorId == vendorId && entry.productId == productId)
            return QString::fromLatin1(entry.label);
    }
    return QString();
}

QString comScan::makeEntry(const PortInfo &port)
{
    const QString full = port.portName + boardLabel(port.vendorIdentifier, port.productIdentifier);
    // The entry has always fit a 49-byte buffer; cut longer ones between
    // characters rather than overrun or split a UTF-8 sequence.
    QString entry;
    int bytes = 0;
    for (int i = 0; i < full.size();) {
        const int length = full.at(i).isHighSurrogate() && i + 1 < full.size() ? 2 : 1;
        const int charBytes = full.mid(i, length).toUtf8().size();
        if (bytes + charBytes > kMaxEntryBytes)
            break;
        entry += full.mid(i, length);
        bytes += charBytes;
        i += length;
    }
    // The entry ends at its first zero byte.
    const int zero = entry.indexOf(QChar(0));
    return zero >= 0 ? entry.left(zero) : entry;
}
