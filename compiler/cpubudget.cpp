/*
 * Works out a CPU count in two steps: usableCpus() takes the affinity mask's count, then
 * boundByQuota() lowers it by the tightest cgroup quota on the way up to the root. Whatever can't
 * be read leaves the count as it was, and the result is at least 1.
 */
#include "cpubudget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cmath>
#include <sched.h>

namespace {

// "max 100000" or "QUOTA PERIOD" in microseconds; 0 when unbounded or unreadable.
double quotaOf(const QString &file)
{
    QFile text(file);
    if (!text.open(QIODevice::ReadOnly))
        return 0;
    // simplified() drops the trailing newline. "150000 100000" gives 1.5 CPUs, while "max" fails
    // to parse as a number and gives 0.
    const QList<QByteArray> fields = text.read(256).simplified().split(' ');
    bool quotaOk = false;
    bool periodOk = false;
    const double quota = fields.value(0).toDouble(&quotaOk);
    const double period = fields.value(1).toDouble(&periodOk);
    return quotaOk && periodOk && quota > 0 && period > 0 ? quota / period : 0;
}

} // namespace

int CpuBudget::usableCpus()
{
    int cpus = QThread::idealThreadCount();
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // If the call fails, Qt's thread count stands.
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0)
        cpus = CPU_COUNT(&mask);
    QFile membership(QStringLiteral("/proc/self/cgroup"));
    if (membership.open(QIODevice::ReadOnly))
        cpus = boundByQuota(cpus, QStringLiteral("/sys/fs/cgroup"), membership.read(64 * 1024));
    return qMax(1, cpus);
}

int CpuBudget::boundByQuota(int cpus, const QString &cgroupRoot, const QByteArray &membership)
{
    // The unified hierarchy's line is "0::/path".
    QString path;
    for (const QByteArray &line : membership.split('\n')) {
        if (line.startsWith("0::")) {
            path = QString::fromUtf8(line.mid(3)).trimmed();
            break;
        }
    }
    // A path with ".." could lead out of cgroupRoot once cleaned, so no quota is applied.
    if (path.isEmpty() || path.contains(QLatin1String("..")))
        return cpus;
    double bound = cpus;
    // A parent's quota also binds its children, so for "/a/b" the files of b, a and the root are
    // read and the smallest quota wins.
    for (QString folder = QDir::cleanPath(cgroupRoot + QLatin1Char('/') + path);
         folder.startsWith(cgroupRoot);
         folder = QFileInfo(folder).path()) {
        const double quota = quotaOf(folder + QStringLiteral("/cpu.max"));
        if (quota > 0)
            bound = std::min(bound, quota);
        if (folder == cgroupRoot)
            break;
    }
    // 8 CPUs under a quota of 1.5 give 2.
    return qMax(1, int(std::ceil(bound)));
}
