/*
 * Plays a serial device with a pseudo-terminal: the test holds the master, and the slave's name is
 * the port to open. The constructor enters that name in a shared list and hangUp() takes it out.
 * The list is offered as a PortSource within this process or as text for another one. Incoming
 * bytes are collected by a socket notifier, so received() grows only while events are processed.
 */
#include "ptydevice.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

QMutex s_liveMutex;
QStringList s_live;

class LiveDevices : public PortSource
{
public:
    explicit LiveDevices(QList<PortInfo> also)
        : m_also(std::move(also))
    {}
    QList<PortInfo> ports() const override
    {
        QMutexLocker lock(&s_liveMutex);
        // The list is built anew on each call, so devices made or hung up later show without a new
        // source.
        QList<PortInfo> ports = m_also;
        for (const QString &name : s_live)
            ports.append(PortInfo{name, name, 0, 0});
        return ports;
    }

private:
    QList<PortInfo> m_also;
};

} // namespace

void PtyDevice::listLiveDevices(const QList<PortInfo> &also)
{
    PortSource::setInstance(std::make_shared<LiveDevices>(also));
}

QString PtyDevice::liveDevicesVariable()
{
    QMutexLocker lock(&s_liveMutex);
    return s_live.join(QLatin1Char(';'));
}

PtyDevice::PtyDevice(QObject *parent)
    : QObject(parent)
{
    char name[128] = {};
    // On failure the device is not valid, has an empty name and is not listed.
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    m_name = QString::fromLocal8Bit(name);
    {
        QMutexLocker lock(&s_liveMutex);
        s_live.append(m_name);
    }
    // Raw mode keeps the terminal from echoing or translating bytes. The master is made
    // non-blocking because readAvailable() reads until nothing is left and sendSome() must return
    // when the line is full.
    termios raw{};
    ::tcgetattr(m_slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(m_slave, TCSANOW, &raw);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_notifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &PtyDevice::readAvailable);
}

PtyDevice::~PtyDevice()
{
    hangUp();
}

bool PtyDevice::send(const QByteArray &bytes, int timeoutMs)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = sendSome(bytes.mid(done, 65536));
        if (n < 0)
            return false;
        done += n;
        if (n == 0) {
            pollfd pfd{m_master, POLLOUT, 0};
            // The time-out applies to each wait for room, not to the whole transfer, so a slow
            // reader that keeps reading can make send() last longer.
            if (::poll(&pfd, 1, timeoutMs) <= 0)
                return false;
        }
    }
    return true;
}

qint64 PtyDevice::sendSome(const QByteArray &bytes)
{
    if (m_master < 0)
        return -1;
    const ssize_t n = ::write(m_master, bytes.constData(), size_t(bytes.size()));
    // 0 means the line is full for now and -1 a real error, which is how send() knows whether to
    // wait or give up.
    if (n < 0)
        return errno == EAGAIN ? 0 : -1;
    return n;
}

int PtyDevice::baudRate() const
{
    // The settings belong to the terminal, not to a descriptor, so the slave kept open here shows
    // the speed set by whoever opened the port.
    termios line{};
    if (m_slave < 0 || ::tcgetattr(m_slave, &line) != 0)
        return 0;
    switch (::cfgetospeed(&line)) {
    case B9600:
        return 9600;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    default:
        return 0;
    }
}

void PtyDevice::setReading(bool reading)
{
    if (m_notifier)
        m_notifier->setEnabled(reading);
}

void PtyDevice::hangUp()
{
    {
        QMutexLocker lock(&s_liveMutex);
        s_live.removeOne(m_name);
    }
    // The notifier must go before the descriptor it watches is closed. A second call, as from the
    // destructor, finds nothing left to close.
    m_notifier.reset();
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    m_master = m_slave = -1;
}

void PtyDevice::readAvailable()
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        m_received.append(buffer, int(n));
    }
}
