#pragma once

#include "ptydevice.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QSocketNotifier;

// A BBC micro:bit for tests, as the computer sees one: a "MICROBIT" drive (a
// folder, offered through the volume seam, with the DETAILS.TXT of a V1.5 or
// a V2.00) and the serial port of its interface chip (a pseudo-terminal that
// stays while the board restarts). When a .bin image written to the drive is
// closed, the board takes it, as its interface firmware does (the file leaves
// the drive). A V1 then runs it in QEMU's microbit machine, whose UART output
// comes out of the serial port; QEMU has no machine for the V2, which only
// keeps the image. Bytes written to the port are not passed on to the board.
class MicrobitSim : public QObject
{
    Q_OBJECT
public:
    enum class Board { V1, V2 };

    // `qemu` is the qemu-system-arm to run.
    explicit MicrobitSim(const QString &qemu, Board board = Board::V1, QObject *parent = nullptr);
    ~MicrobitSim() override;

    // Why the stand-in cannot work, or an empty text.
    QString problem() const { return m_problem; }
    QString drivePath() const { return m_drive.path(); }
    QString portName() const { return m_port.portName(); }
    // Makes the drive the machine's only mounted volume, until
    // VolumeSource::setInstance(nullptr).
    void installDrive() const;

    // The images taken from the drive, in order.
    const QList<QByteArray> &images() const { return m_images; }
    // Images booted so far.
    int boots() const { return m_boots; }
    // What QEMU wrote on its own console, for a failing test's message.
    QByteArray qemuOutput() const { return m_qemuOutput; }

Q_SIGNALS:
    void taken();
    // QEMU runs the latest image and its UART is connected to the port.
    void booted();

private:
    void driveEvents();
    void take(const QString &file);
    void boot(const QString &image);
    void qemuWrote();
    void connectUart(const QString &path);
    void uartReadable();
    void stop();

    QString m_qemuProgram;
    Board m_board;
    QList<QByteArray> m_images;
    QString m_problem;
    QTemporaryDir m_drive;
    QTemporaryDir m_flash; // the images the board has taken
    PtyDevice m_port;
    int m_watch = -1; // inotify on the drive
    std::unique_ptr<QSocketNotifier> m_watchNotifier;
    std::unique_ptr<QProcess> m_qemu;
    QByteArray m_qemuOutput;
    int m_uart = -1; // QEMU's pseudo-terminal for the board's UART
    std::unique_ptr<QSocketNotifier> m_uartNotifier;
    int m_boots = 0;
};
