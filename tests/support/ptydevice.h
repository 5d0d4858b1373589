#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "portsource.h"

#include <memory>

class QSocketNotifier;

// A board stand-in: the master side of a pseudo-terminal whose slave is the
// serial port under test. What the port writes is collected in received();
// hangUp() makes the device go away as an unplugged adapter does. The agent
// opens only ports it lists: after listLiveDevices() its port source lists
// every PtyDevice that lives and has not hung up, as a plugged-in board.
class PtyDevice : public QObject
{
    Q_OBJECT
public:
    explicit PtyDevice(QObject *parent = nullptr);
    ~PtyDevice() override;

    bool isValid() const { return m_master >= 0; }
    QString portName() const { return m_name; }

    // Writes all of `bytes`, waiting while the line is full; false on time-out.
    bool send(const QByteArray &bytes, int timeoutMs = 30000);
    // Writes what the line takes at once; the number of bytes written.
    qint64 sendSome(const QByteArray &bytes);

    // The line speed the port's holder set, in baud; 0 when not a common rate.
    int baudRate() const;

    // A device that stops reading leaves what the port writes in the line.
    void setReading(bool reading);

    const QByteArray &received() const { return m_received; }
    void clearReceived() { m_received.clear(); }

    void hangUp();

    // Replaces the port source with one of the live devices, after `also`.
    static void listLiveDevices(const QList<PortInfo> &also = {});
    // The live devices as BOARDLINK_EXTRA_PORTS lists them to an agent
    // started as a program of its own.
    static QString liveDevicesVariable();

private:
    void readAvailable();

    int m_master = -1;
    int m_slave = -1; // kept open so the master never sees a hang-up of its own
    QString m_name;
    QByteArray m_received;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
