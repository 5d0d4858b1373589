// The worker's reads and writes where the port object does them itself: every
// platform but Windows.
#include "portwaiter.h"

qint64 PortWaiter::bytesAvailable(QSerialPort &port) const
{
    return port.bytesAvailable();
}

QByteArray PortWaiter::readAll(QSerialPort &port)
{
    return port.readAll();
}

void PortWaiter::takeArrived(QSerialPort &port, qint64 limit)
{
    // A pseudo-terminal hands over at most 4 KiB per read.
    while (port.bytesAvailable() < limit && port.waitForReadyRead(0)) {
    }
}

void PortWaiter::write(QSerialPort &port, const QByteArray &bytes)
{
    port.write(bytes);
}

qint64 PortWaiter::bytesToWrite(const QSerialPort &port) const
{
    return port.bytesToWrite();
}

bool PortWaiter::waitForBytesWritten(QSerialPort &port, int ms)
{
    return port.waitForBytesWritten(ms);
}

QSerialPort::SerialPortError PortWaiter::error(const QSerialPort &port) const
{
    return port.error();
}

void PortWaiter::clearError(QSerialPort &port)
{
    port.clearError();
}

void PortWaiter::release(QSerialPort &) {}

void PortWaiter::forget() {}
