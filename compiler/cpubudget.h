#pragma once

#include <QByteArray>
#include <QString>

// How many processors the compile server may keep busy: the CPUs its
// affinity mask lets it run on (taskset, a container's cpuset), bounded by
// the CPU quota of its cgroup and of the cgroups above it (cgroup v2
// `cpu.max`), rounded up. The machine's core count says nothing of either.
class CpuBudget
{
public:
    static int usableCpus();

    // The quota's bound on `cpus` for a process in the cgroup that
    // `membership` (as /proc/self/cgroup reads) names under `cgroupRoot`.
    static int boundByQuota(int cpus, const QString &cgroupRoot, const QByteArray &membership);
};
