// The memory this process can really get: the tightest of the machine's
// available memory, the memory cgroup's limit and the process's own
// resource limits, less what other runs started in the same cgroup have
// reserved and not yet taken. A run that does not fit is refused before it
// allocates, rather than being killed by the kernel half-way.
#ifndef TOLP_MEM_LIMIT_H
#define TOLP_MEM_LIMIT_H

#include <cstdint>

struct tolp_mem_limit_t {
    uint64_t bytes;     // what the process may still allocate
    const char *source; // the limit that binds, as printed: "memory cgroup limit", ...
    // What this process holds already as the binding source counts it:
    // resident memory for the machine's and the cgroup's limits, VmSize for
    // the address-space limit, VmData for the data-size limit. It is not in
    // `bytes`: a run that asks again whether its whole need still fits, once
    // it holds some of it, compares its need with bytes + held.
    uint64_t held = 0;
    // What other live runs in this cgroup have reserved and not yet taken;
    // already left out of `bytes` (for the machine's and the cgroup's
    // limits, not the process's own resource limits).
    uint64_t reserved = 0;
    // True when a memory cgroup may apply to the process but could not be
    // found or read (/proc or /sys/fs/cgroup masked, as some container
    // runtimes do): a container's limit, if there is one, is not in
    // `bytes`. False where it was read, and where proc/cgroups shows a
    // kernel without the memory controller.
    bool cgroup_hidden = false;
};

// The limit read from the files under `root` ("" for the live /proc and
// /sys; tests pass a folder of fixture files laid out the same way):
// - "available memory": MemAvailable of proc/meminfo;
// - "memory cgroup limit": the process's memory cgroup (the line of
//   proc/self/cgroup naming the memory controller, else its cgroup v2
//   line), found as a folder of the mount of that hierarchy in
//   proc/self/mountinfo whose root holds the cgroup's path (a bind or
//   private mount shows only part of the hierarchy); for that folder and
//   each of its ancestors up to the mount, the limit (v1
//   memory.limit_in_bytes, v2 memory.max) less the usage (v1
//   memory.usage_in_bytes, v2 memory.current) less its reclaimable page
//   cache (v1 total_inactive_file, v2 inactive_file of memory.stat); the
//   smallest;
// - "address-space limit": as_limit less VmSize of proc/self/status;
// - "data-size limit": data_limit less VmData of proc/self/status.
// A source that is missing, unreadable or unlimited (UINT64_MAX for the two
// resource limits) is left out; with none left, "physical memory" from
// sysconf. `reserved` (other runs' outstanding reservations) is taken off
// the available memory, the cgroup's limit and physical memory. The first
// source in this order wins a tie. Every sum and difference saturates, so
// no value wraps. Never fails.
tolp_mem_limit_t tolp_mem_limit_probe(const char *root, uint64_t as_limit, uint64_t data_limit,
                                      uint64_t reserved = 0);

// The limit of this process now, read afresh on every call (nothing is
// cached; a call costs a few small file reads): the live files,
// getrlimit(RLIMIT_AS, RLIMIT_DATA), and the reservations of other live
// runs in the process's memory cgroup. The first call that finds no memory
// cgroup (cgroup_hidden) prints, once per process, on standard error:
//   "tolp: no memory cgroup could be read; this run is not checked against a container's memory limit"
// and goes on (not a failure). Never fails.
tolp_mem_limit_t tolp_mem_limit_of_process(void);

// As tolp_mem_limit_of_process, and atomically with it, against every run
// that calls it at the same time in the same memory cgroup: when `need`
// fits in the limit, records it as this process's reservation, which
// later probes of other runs take off what they may use (less what this
// process holds by then) until this process ends. Two runs that start at
// once can thus not both pass a check that only one fits. The records are
// kept in a folder private to the user (/dev/shm/tolp-mem-<uid>, else
// /tmp/tolp-mem-<uid>, mode 0700), one file per run, each locked by its run
// for its lifetime, so a run that was killed holds nothing; where no such
// folder can be had, nothing is recorded. Never fails.
tolp_mem_limit_t tolp_mem_limit_reserve(uint64_t need);

// The reservation records in folder `dir` under `key` (one key per memory
// cgroup), for tests and for the two calls above:
// - tolp_mem_reserved_in: the sum over live runs other than this process of
//   need less what the run holds (the resident memory of the process that
//   /proc/locks shows holding the record's lock; nothing where none is
//   shown). Records of dead
//   runs count nothing, and are removed, whatever their key, when `clean`
//   is set (the caller then holds the folder's lock, so no run is making
//   its record).
// - tolp_mem_record_in: records `need` for this process; the record's file
//   stays open and locked until the process ends (a second call rewrites
//   it). False when the record cannot be made.
uint64_t tolp_mem_reserved_in(const char *dir, const char *key, bool clean);
bool tolp_mem_record_in(const char *dir, const char *key, uint64_t need);

#endif
