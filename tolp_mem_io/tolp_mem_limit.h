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
    // What other live runs that share the binding source have reserved and
    // not yet taken, and how many runs they are; already left out of
    // `bytes` (for the machine's memory and the cgroups' limits, never the
    // process's own resource limits).
    uint64_t reserved = 0;
    uint32_t runs = 0;
    // The address space of the stacks of the run's threads that are not
    // started yet, which the process will map beside what its need counts;
    // already left out of `bytes` (for the address-space and data-size
    // limits only: a stack is resident only as far as it is used). A
    // refusal adds it to the need it prints and to the limit.
    uint64_t unmapped = 0;
    // True when a memory cgroup may apply to the process but could not be
    // found or read (/proc or /sys/fs/cgroup masked, as some container
    // runtimes do): a container's limit, if there is one, is not in
    // `bytes`. False where it was read, and where proc/cgroups shows a
    // kernel without the memory controller.
    bool cgroup_hidden = false;
};

// Another run's reservation as a probe counts it: what it reserved and does
// not yet hold, the memory cgroups it lies in (the identities, device and
// inode in hex as "dev-ino", of its cgroup's folder and of each ancestor),
// and the most its own cgroups' limits could give it.
struct tolp_mem_claim_t {
    uint64_t bytes;
    std::vector<std::string> cgroups;
    uint64_t cap = UINT64_MAX;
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
//   cache (v1 total_inactive_file, v2 inactive_file of memory.stat), each
//   limited one a source of its own;
// - "address-space limit": as_limit less VmSize of proc/self/status;
// - "data-size limit": data_limit less VmData of proc/self/status;
//   each of these two also less stack_bytes for each of the run's `threads`
//   beyond those the process has (Threads: of proc/self/status).
// A source that is missing, unreadable or unlimited (UINT64_MAX for the two
// resource limits) is left out; with none left, "physical memory" from
// sysconf. Every claim comes off the available memory (and physical
// memory), and off each cgroup limit whose folder it lies in; it counts at
// most its cap, MemTotal and the limits of those cgroups, so a claim that
// asks for more than its run could ever get blocks no more than that. The
// first source in this order wins a tie. Every sum and difference
// saturates, so no value wraps. Never fails.
tolp_mem_limit_t tolp_mem_limit_probe(const char *root, uint64_t as_limit, uint64_t data_limit,
                                      const std::vector<tolp_mem_claim_t> &claims = {}, int64_t threads = 0,
                                      uint64_t stack_bytes = 0);

// The threads the run will have (the main thread among them) and the
// address space each one's stack takes (tolp_thread_stack_bytes), for the
// live probe's address-space and data-size limits from now on. Set by the
// start-up check before any thread is started; until set, no stack is
// counted there.
void tolp_mem_limit_threads(int64_t threads, uint64_t stack_bytes);

// The memory cgroup of a process, as this process's mounts show it, from
// its cgroup file (`cgroup_file` under `root`: "/proc/self/cgroup",
// "/proc/PID/cgroup"): the path that file names, the identities of its
// folder and of each ancestor up to the mount (leaf first; empty where the
// folder cannot be found) and the tightest limit among them (UINT64_MAX
// for none).
struct tolp_mem_cgroup_t {
    std::string path;
    std::vector<std::string> ids;
    uint64_t limit = UINT64_MAX;
};
tolp_mem_cgroup_t tolp_mem_cgroup_of(const char *root, const char *cgroup_file);

// The live probe: the live files and getrlimit(RLIMIT_AS, RLIMIT_DATA),
// with `claims` as above. The first call that finds no memory cgroup
// (cgroup_hidden) prints, once per process, on standard error:
//   "tolp: no memory cgroup could be read; this run is not checked against a container's memory limit"
// and goes on (not a failure). Never fails.
tolp_mem_limit_t tolp_mem_limit_live(const std::vector<tolp_mem_claim_t> &claims);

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
