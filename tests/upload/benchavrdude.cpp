// An avrdude stand-in for bench_upload: writes the moment it started, in
// nanoseconds of the monotonic clock, to the file that BOARDLINK_BENCH_STAMP
// names, and exits 0 at once. Kept free of Qt so that its own start-up adds
// next to nothing to the figure it stamps.

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char *path = std::getenv("BOARDLINK_BENCH_STAMP");
    if (!path)
        return 0;
    FILE *file = std::fopen(path, "w");
    if (!file)
        return 1;
    std::fprintf(file, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    return std::fclose(file) == 0 ? 0 : 1;
}
