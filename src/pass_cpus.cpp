// pass_cpus.cpp - the CPUs the pass runs on: how many the process may use
// (its affinity mask, or its CPU quota where that allows less time), and
// the CPU each new thread starts on.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include "grouplimits.h"
#include "platform.h"

int placement_cpu(const cpu_list &cpus, int here, int index)
{
    int others = 0;
    for (int cpu = 0; cpu < cpu_limit; ++cpu)
        if (cpu_in(cpus, cpu) && cpu != here)
            ++others;
    if (others == 0 || index < 0)
        return -1;
    int k = index % others;
    for (int cpu = 0; cpu < cpu_limit; ++cpu)
        if (cpu_in(cpus, cpu) && cpu != here && k-- == 0)
            return cpu;
    return -1;
}

// The CPUs of the affinity mask, or fewer where a CPU quota allows less
// time: threads past the quota only take turns, and cost more CPU time in
// all than they save (doc/design.md, "A CPU quota").
int process_cpu_count()
{
    cpu_list cpus;
    // Where the mask cannot be asked (a syscall filter), the CPUs online.
    const int mask = process_cpus(&cpus) ? cpu_count(cpus) : cpus_online();
    const int quota = cpu_quota();
    return quota != cpu_quota_none && quota < mask ? quota : mask;
}
