/*
 * Keeps the set of held devices, where an entry's life is tied to a Hold object: construction
 * inserts the name, destruction removes it, a move passes it on. The names are compared exactly,
 * so Hold and isHeld() need the form that deviceOf() returns. The set does not count, so a device
 * should have one live Hold at a time.
 */
#include "heldports.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <utility>

namespace {

QMutex s_mutex;
QSet<QString> s_held;

} // namespace

HeldPorts::Hold::Hold(QString device)
    : m_device(std::move(device))
{
    QMutexLocker lock(&s_mutex);
    s_held.insert(m_device);
}

HeldPorts::Hold::Hold(Hold &&other) noexcept
    : m_device(std::exchange(other.m_device, QString()))
{}

HeldPorts::Hold &HeldPorts::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        // The old entry moves to a local whose destructor removes it when this block ends.
        Hold released(std::move(*this));
        m_device = std::exchange(other.m_device, QString());
    }
    return *this;
}

HeldPorts::Hold::~Hold()
{
    // A default-built or moved-from Hold has no entry to remove.
    if (m_device.isEmpty())
        return;
    QMutexLocker lock(&s_mutex);
    s_held.remove(m_device);
}

QString HeldPorts::deviceOf(const QString &portName)
{
#ifdef Q_OS_WIN
    return portName.toUpper();
#else
    const QString path
            = portName.startsWith(QLatin1Char('/')) ? portName : QLatin1String("/dev/") + portName;
    // A device that is not there (yet) by its path made plain, "/dev/../dev/x" as "/dev/x".
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
#endif
}

bool HeldPorts::isHeld(const QString &device)
{
    QMutexLocker lock(&s_mutex);
    return s_held.contains(device);
}
