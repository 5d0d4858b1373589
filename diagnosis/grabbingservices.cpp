/*
 * Walks the numeric folders of a proc tree once, at construction, and keeps the pid of the first
 * process found under each service's name. The result is a snapshot and does not follow later
 * starts or exits.
 */
#include "grabbingservices.h"

#include <QDir>
#include <QFile>

GrabbingServices::GrabbingServices(const QString &procRoot)
{
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile comm(procRoot + QLatin1Char('/') + entry + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly))
            continue; // it ended meanwhile
        // The kernel ends comm with a newline, which would defeat the comparison.
        const QByteArray command = comm.readAll().trimmed();
        if (!m_modemManager.running() && command == ModemManagerName)
            m_modemManager.pid = pid;
        else if (!m_brltty.running() && command == BrlttyName)
            m_brltty.pid = pid;
        if (m_modemManager.running() && m_brltty.running())
            break;
    }
}
