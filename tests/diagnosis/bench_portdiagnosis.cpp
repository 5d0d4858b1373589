// Not a test: prints what one diagnosis of a port costs on this machine (the
// scan of every process's open files in /proc, the rule files, the device
// node), as an upload failure or the doctor view pays it.
// Usage: bench_portdiagnosis [rounds]
#include "portdiagnosis.h"
#include "portholders.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cstdio>
#include <pty.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("boardlink.diagnosis.debug=false"));
    const int rounds = argc > 1 ? qMax(1, atoi(argv[1])) : 50;
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return 1;
    ::close(slave); // a port nobody holds: every process is looked through
    const QString device = QString::fromLocal8Bit(name);

    int processes = 0;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        entry.toInt(&numeric);
        processes += numeric ? 1 : 0;
    }
    const PortDiagnosis diagnosis;
    QElapsedTimer timer;
    timer.start();
    int findings = 0;
    for (int i = 0; i < rounds; ++i)
        findings += PortDiagnosis::findings(diagnosis.examine(device, 0x2341, 0x0043)).size();
    const double examine = double(timer.nsecsElapsed()) / 1e6 / rounds;
    timer.restart();
    for (int i = 0; i < rounds; ++i)
        findings += PortHolders().of(device).holders.size();
    const double holders = double(timer.nsecsElapsed()) / 1e6 / rounds;
    std::printf("port diagnosis of %s with %d processes running, %d rounds:\n",
                qPrintable(device),
                processes,
                rounds);
    std::printf("  whole report and its findings: %.2f ms\n", examine);
    std::printf("  the holders' scan of /proc alone: %.2f ms\n", holders);
    std::printf("  (findings seen: %d)\n", findings);
    ::close(master);
    return 0;
}
