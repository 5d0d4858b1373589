// Measures what the port scanner costs on this machine.
//
//   bench_scan [scanner seconds] [passes] [source]     defaults 10 200, every source
//
// First the time of one enumeration by each port source ("system" or "sysfs"
// names just one, so that strace counts its calls alone), then the processor
// time of this process while the scanner thread runs with nothing open, on
// the source named or else on the default one, in ms per second of wall time.

#include "comscan.h"
#include "portsource.h"
#include "systemportsource.h"
#ifdef Q_OS_LINUX
#include "sysfsportsource.h"
#endif

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void measurePasses(const char *name, const PortSource &source, int passes)
{
    const int ports = source.ports().size(); // warms caches as the scanner's first pass does
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < passes; ++i)
        source.ports();
    const double cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-8s %3d ports  %9.1f us/pass wall  %9.1f us/pass processor\n",
                name,
                ports,
                wall / passes * 1e6,
                cpu / passes * 1e6);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int scannerSeconds = args.size() > 1 ? args.at(1).toInt() : 10;
    const int passes = args.size() > 2 ? args.at(2).toInt() : 200;
    const QString only = args.size() > 3 ? args.at(3) : QString();

    std::printf("one enumeration, mean of %d passes:\n", passes);
    const std::vector<std::pair<const char *, std::shared_ptr<const PortSource>>> sources = {
            {"system", std::make_shared<SystemPortSource>()},
#ifdef Q_OS_LINUX
            {"sysfs", std::make_shared<SysfsPortSource>()},
#endif
    };
    for (const auto &source : sources) {
        if (only.isEmpty() || only == QLatin1String(source.first))
            measurePasses(source.first, *source.second, passes);
    }
    if (scannerSeconds <= 0)
        return 0;

    // The scanner runs on the one source named, or else on the default one.
    for (const auto &source : sources) {
        if (only == QLatin1String(source.first))
            PortSource::setInstance(source.second);
    }
    int emissions = 0;
    comScan scanner;
    QObject::connect(
            &scanner, &comScan::comSend, &app, [&emissions](const QStringList &) { ++emissions; });
    const double cpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = Clock::now();
    scanner.start();
    QTimer::singleShot(scannerSeconds * 1000, Qt::PreciseTimer, &app, &QCoreApplication::quit);
    app.exec();
    const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("scanner thread, %s source, %.1f s: %.3f ms/s processor, %d lists sent\n",
                only.isEmpty() ? "default" : qPrintable(only),
                wall,
                cpu / wall * 1e3,
                emissions);
    scanner.stop();
    scanner.wait();
    return 0;
}
