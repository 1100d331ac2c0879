// The memory this process can really get: the tightest of the machine's
// available memory, the memory cgroup's limit and the process's own
// resource limits. A run that does not fit is refused before it allocates,
// rather than being killed by the kernel half-way.
#ifndef TOLP_MEM_LIMIT_H
#define TOLP_MEM_LIMIT_H

#include <cstdint>

struct tolp_mem_limit_t {
    uint64_t bytes;     // what the process may still allocate
    const char *source; // the limit that binds, as printed: "memory cgroup limit", ...
};

// The limit read from the files under `root` ("" for the live /proc and
// /sys; tests pass a folder of fixture files laid out the same way):
// - "available memory": MemAvailable of proc/meminfo;
// - "memory cgroup limit": for the process's memory cgroup and each of its
//   ancestors (cgroup v2 under sys/fs/cgroup or sys/fs/cgroup/unified:
//   memory.max less memory.current; v1 under sys/fs/cgroup/memory:
//   memory.limit_in_bytes less memory.usage_in_bytes), the smallest;
// - "address-space limit": as_limit less VmSize of proc/self/status;
// - "data-size limit": data_limit less VmData of proc/self/status.
// A source that is missing, unreadable or unlimited (UINT64_MAX for the two
// resource limits) is left out; with none left, "physical memory" from
// sysconf. The first source in this order wins a tie. Never fails.
tolp_mem_limit_t tolp_mem_limit_probe(const char *root, uint64_t as_limit, uint64_t data_limit);

// The limit of this process now: the live files and getrlimit(RLIMIT_AS,
// RLIMIT_DATA).
tolp_mem_limit_t tolp_mem_limit_of_process(void);

#endif
