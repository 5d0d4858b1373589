// What one message of nested openings costs the agent: the peak resident
// memory and the time of reading it, beside a plain message of the same
// size. Run alone: the peak is the process's own.
#include "jsontext.h"

#include <QElapsedTimer>

#include <sys/resource.h>

#include <cstdio>

namespace {

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void measure(const char *what, const QByteArray &text)
{
    const long before = peakKiB();
    QElapsedTimer timer;
    timer.start();
    QString error;
    const bool taken = JsonText::parse(text, &error).has_value();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    std::printf("%-34s %6.1f MiB  %s in %8.1f ms, peak memory +%.1f MiB%s%s\n",
                what,
                double(text.size()) / (1024 * 1024),
                taken ? "taken  " : "refused",
                ms,
                double(peakKiB() - before) / 1024,
                error.isEmpty() ? "" : ": ",
                qPrintable(error));
}

} // namespace

int main(int argc, char *argv[])
{
    const int mib = argc > 1 ? std::atoi(argv[1]) : 16;
    const int size = mib * 1024 * 1024;
    // The plain one first: its buffers are the baseline the deep one adds to.
    QByteArray plain = "{\"funcKey\": \"serialWrite\", \"data\": \"";
    plain += QByteArray(size - plain.size() - 2, 'A') + "\"}";
    measure("a flat message", plain);
    plain.clear();
    plain.squeeze();
    measure("nested {\"a\": to the end", QByteArray("{\"a\":").repeated(size / 5));
    measure("nested [ to the end", QByteArray("[").repeated(size));
    return 0;
}
