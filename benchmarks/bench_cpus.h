// The CPUs this process may run on (its affinity mask, as taskset or a
// container's cpuset leaves it), counted once the same way by every
// benchmark and by scripts/report.py. The OpenMP runtime's default thread
// count comes from the same mask.
#ifndef TOLP_BENCH_CPUS_H
#define TOLP_BENCH_CPUS_H

#include <sched.h>
#include <unistd.h>

inline int usable_cpus() {
    // A mask as large as the kernel's CPU count, so that machines with more
    // than CPU_SETSIZE CPUs are counted whole.
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    int n = configured > CPU_SETSIZE ? static_cast<int>(configured) : CPU_SETSIZE;
    cpu_set_t *set = CPU_ALLOC(n);
    if (set) {
        size_t bytes = CPU_ALLOC_SIZE(n);
        if (sched_getaffinity(0, bytes, set) == 0) {
            int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            if (count > 0) return count;
        } else {
            CPU_FREE(set);
        }
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

#endif
