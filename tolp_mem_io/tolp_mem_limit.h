// The memory this process can really get: the tightest of the machine's
// available memory, the memory cgroup's limit and the process's own
// resource limits, less what other runs have reserved (tolp_mem_ledger.h).
// A run that does not fit is refused before it allocates, rather than
// being killed by the kernel half-way.
#ifndef TOLP_MEM_LIMIT_H
#define TOLP_MEM_LIMIT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The live probe: the live files and getrlimit(RLIMIT_AS, RLIMIT_DATA),
// with `reserved` as above. The first call that finds no memory cgroup
// (cgroup_hidden) prints, once per process, on standard error:
//   "tolp: no memory cgroup could be read; this run is not checked against a container's memory limit"
// and goes on (not a failure). Never fails.
tolp_mem_limit_t tolp_mem_limit_live(uint64_t reserved);

// The key of the process's memory cgroup: its folder's device and inode,
// the same whichever mount or namespace it is seen through; "none" where
// it has none.
std::string tolp_mem_cgroup_key(void);

// The small-file and text helpers the ledger shares: a whole small file;
// the lines of a text; the blank-separated words of a line; a decimal
// number at the start of a text (one too large reads as UINT64_MAX); the
// value in bytes of a "Key:   N kB" line of a /proc file.
std::optional<std::string> tolp_mem_slurp(const std::string &path);
std::vector<std::string> tolp_mem_lines(const std::string &text);
std::vector<std::string> tolp_mem_words(const std::string &line);
std::optional<uint64_t> tolp_mem_number(const char *s);
std::optional<uint64_t> tolp_mem_kib_field(const std::optional<std::string> &text, const char *key);

#endif
