#include "grabbingservices.h"

#include <QDir>
#include <QFile>

GrabbingServices::GrabbingServices(QString procRoot)
    : m_procRoot(std::move(procRoot))
{}

GrabbingServices::Service GrabbingServices::find(const QString &command) const
{
    Service service;
    const QStringList entries = QDir(m_procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile comm(m_procRoot + QLatin1Char('/') + entry + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly)
            && QString::fromLocal8Bit(comm.readAll()).trimmed() == command) {
            service.pid = pid;
            return service;
        }
    }
    return service;
}
