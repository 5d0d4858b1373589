/*
 * Ties a watched folder, a QEMU process and two pseudo-terminals together through Qt's event loop.
 * Inotify reports a finished .bin file, which is read, kept and removed from the folder; for a V1
 * it is also copied aside and QEMU is started on the copy. QEMU's output then names the
 * pseudo-terminal of its UART, and from there on the bytes read from it go to the simulator's own
 * port. Each step starts from a notifier or a signal, so nothing moves while the event loop stands
 * still. A new image first stops the running QEMU, while the port stays.
 */
#include "microbitsim.h"

#include "scriptedvolumesource.h"

#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The interface firmware's own description of the board, CRLF line ends.
QByteArray detailsText(MicrobitSim::Board board)
{
    const bool v2 = board == MicrobitSim::Board::V2;
    return QByteArray("# DAPLink Firmware - see https://mbed.com/daplink\r\nUnique ID: ")
           + (v2 ? "9904360250974e450043700c0000004e0000000097969901"
                 : "9901000052374e45004a100f0000005b0000000097969901")
           + "\r\nHIC ID: " + (v2 ? "9796990b" : "97969901")
           + "\r\nAuto Reset: 1\r\nAutomation allowed: 0\r\nDaplink Mode: Interface\r\n"
             "Interface Version: 0255\r\n";
}

} // namespace

MicrobitSim::MicrobitSim(const QString &qemu, Board board, QObject *parent)
    : QObject(parent)
    , m_qemuProgram(qemu)
    , m_board(board)
{
    // Every failure in the constructor leaves its reason in m_problem and returns. The object can
    // still be destroyed, but it will not notice any image.
    if (!m_drive.isValid() || !m_flash.isValid() || !m_port.isValid()) {
        m_problem = QStringLiteral("cannot make the drive's folder or the serial port");
        return;
    }
    QFile details(m_drive.filePath(QStringLiteral("DETAILS.TXT")));
    if (!details.open(QIODevice::WriteOnly) || details.write(detailsText(board)) < 0) {
        m_problem = QStringLiteral("cannot write DETAILS.TXT: ") + details.errorString();
        return;
    }
    details.close();
    m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Both events mean that a file is complete: it was closed after writing, or moved in under its
    // final name. Reacting to its creation would catch half an image.
    if (m_watch < 0
        || ::inotify_add_watch(m_watch,
                               QFile::encodeName(m_drive.path()).constData(),
                               IN_CLOSE_WRITE | IN_MOVED_TO)
                   < 0) {
        m_problem = QStringLiteral("cannot watch the drive's folder with inotify");
        return;
    }
    m_watchNotifier = std::make_unique<QSocketNotifier>(m_watch, QSocketNotifier::Read);
    connect(m_watchNotifier.get(), &QSocketNotifier::activated, this, &MicrobitSim::driveEvents);
}

MicrobitSim::~MicrobitSim()
{
    stop();
    // The notifier goes before its descriptor is closed, so it never watches a closed or reused
    // number.
    m_watchNotifier.reset();
    if (m_watch >= 0)
        ::close(m_watch);
}

void MicrobitSim::installDrive() const
{
    VolumeSource::setInstance(std::make_shared<ScriptedVolumeSource>(
            QList<VolumeInfo>{{QStringLiteral("MICROBIT"), m_drive.path(), true}}));
}

void MicrobitSim::driveEvents()
{
    // One read can return several events, which are used in place, hence the alignment. The
    // descriptor is non-blocking, so the outer loop ends when no event is left.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(m_watch, buffer, sizeof buffer);
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // An event is followed by event->len bytes of padded name, so the step to the next one
            // varies.
            at += ssize_t(sizeof(inotify_event) + event->len);
            const QString name = event->len ? QFile::decodeName(event->name) : QString();
            if (name.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive))
                take(m_drive.filePath(name));
        }
    }
}

void MicrobitSim::take(const QString &file)
{
    // The copier leaves the file with execute permission only.
    QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::ReadOwner);
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        return;
    const QByteArray image = source.readAll();
    source.close();
    // The file is gone and the image stored before taken() is emitted, so whoever listens finds
    // both done.
    QFile::remove(file);
    m_images.append(image);
    Q_EMIT taken();
    if (m_board != Board::V1)
        return;
    // The image is already counted, so the first is image1.bin, and each later one gets a new
    // name.
    const QString flashed = m_flash.filePath(QStringLiteral("image%1.bin").arg(m_images.size()));
    QFile target(flashed);
    if (!target.open(QIODevice::WriteOnly) || target.write(image) != image.size())
        return;
    // Closing flushes the data to the file before QEMU reads it.
    target.close();
    boot(flashed);
}

void MicrobitSim::boot(const QString &image)
{
    stop();
    // The old output names the previous pseudo-terminal, which qemuWrote() would otherwise find
    // again.
    m_qemuOutput.clear();
    m_qemu = std::make_unique<QProcess>();
    m_qemu->setProcessChannelMode(QProcess::MergedChannels);
    connect(m_qemu.get(), &QProcess::readyReadStandardOutput, this, &MicrobitSim::qemuWrote);
    m_qemu->start(m_qemuProgram,
                  {QStringLiteral("-M"),
                   QStringLiteral("microbit"),
                   QStringLiteral("-kernel"),
                   image,
                   QStringLiteral("-nographic"),
                   QStringLiteral("-serial"),
                   QStringLiteral("pty")});
}

void MicrobitSim::qemuWrote()
{
    // The message may arrive in pieces, so the search runs over all output so far, until the UART
    // is connected.
    m_qemuOutput += m_qemu->readAllStandardOutput();
    if (m_uart >= 0)
        return;
    static const QRegularExpression redirected(
            QStringLiteral("char device redirected to (/dev/\\S+) \\(label serial0\\)"));
    const QRegularExpressionMatch match = redirected.match(QString::fromLocal8Bit(m_qemuOutput));
    if (match.hasMatch())
        connectUart(match.captured(1));
}

void MicrobitSim::connectUart(const QString &path)
{
    m_uart = ::open(QFile::encodeName(path).constData(),
                    O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_uart < 0)
        return;
    // Raw mode stops the terminal from echoing or translating line ends, so the bytes pass
    // unchanged.
    termios raw{};
    ::tcgetattr(m_uart, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(m_uart, TCSANOW, &raw);
    m_uartNotifier = std::make_unique<QSocketNotifier>(m_uart, QSocketNotifier::Read);
    connect(m_uartNotifier.get(), &QSocketNotifier::activated, this, &MicrobitSim::uartReadable);
    ++m_boots;
    Q_EMIT booted();
}

void MicrobitSim::uartReadable()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_uart, buffer, sizeof buffer);
        if (n <= 0)
            return;
        // What the port's reader does not take now is lost, as on a USB
        // serial port nobody has open.
        m_port.sendSome(QByteArray(buffer, int(n)));
    }
}

void MicrobitSim::stop()
{
    m_uartNotifier.reset();
    if (m_uart >= 0) {
        ::close(m_uart);
        m_uart = -1;
    }
    if (!m_qemu)
        return;
    // Must come before the wait below: m_uart is -1 again and the old message still in
    // m_qemuOutput, so late output would make qemuWrote() reconnect.
    m_qemu->disconnect(this);
    if (m_qemu->state() != QProcess::NotRunning) {
        m_qemu->terminate();
        if (!m_qemu->waitForFinished(10000)) {
            m_qemu->kill();
            m_qemu->waitForFinished(10000);
        }
    }
    m_qemu.reset();
}
