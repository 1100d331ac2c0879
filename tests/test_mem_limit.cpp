// The memory this process may use, read from fixture copies of /proc and
// /sys laid out under a temporary folder, so that every kind of limit and
// mount is tested without a real cgroup; then whole runs with the cgroup
// hidden, where the machine allows.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tolp_mem_limit.h"

namespace {

using Files = std::map<std::string, std::string>; // path under the root -> content

constexpr uint64_t kNone = UINT64_MAX;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t k20G = 20000000ull * 1024;
const std::string kNote =
    "tolp: no memory cgroup could be read; this run is not checked against a container's memory limit\n";
// v1 writes this for "no limit".
const std::string kV1Unlimited = "9223372036854771712\n";

uint64_t physical_memory() {
    return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// One line of /proc/self/mountinfo.
std::string mount(const std::string &root, const std::string &point, const std::string &fstype,
                  const std::string &options) {
    return "40 30 0:36 " + root + " " + point + " rw,relatime shared:9 - " + fstype + " " + fstype + " " +
           options + "\n";
}

const std::string kSysMounts = "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
                               "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";
const std::string kV1Mount = mount("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory");
const std::string kV2Mount = mount("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");

// A machine with 20 GB available, the process in memory cgroup `cgroup`
// (a line of proc/self/cgroup) under `mounts`, plus `more` files.
Files machine(const std::string &cgroup, const std::string &mounts, Files more) {
    more["proc/meminfo"] = "MemTotal:       24680648 kB\nMemAvailable:   20000000 kB\n";
    more["proc/self/status"] = "Name:\ttolp\nVmSize:\t  102400 kB\nVmData:\t 1024 kB\nVmRSS:\t 2048 kB\n";
    more["proc/self/cgroup"] = cgroup;
    more["proc/self/mountinfo"] = kSysMounts + mounts;
    return more;
}

// A v1 memory cgroup folder: limit, usage and the page cache it may drop.
Files v1_dir(const std::string &dir, const std::string &limit, uint64_t usage, uint64_t inactive = 0) {
    return {{dir + "/memory.limit_in_bytes", limit},
            {dir + "/memory.usage_in_bytes", std::to_string(usage) + "\n"},
            {dir + "/memory.stat", "cache 9\ninactive_file 1\ntotal_cache 9\ntotal_inactive_file " +
                                       std::to_string(inactive) + "\ntotal_active_file 5\n"}};
}

Files v2_dir(const std::string &dir, const std::string &max, uint64_t current, uint64_t inactive = 0) {
    return {{dir + "/cgroup.controllers", "cpu memory pids\n"},
            {dir + "/memory.max", max},
            {dir + "/memory.current", std::to_string(current) + "\n"},
            {dir + "/memory.stat", "anon 5\nfile 9\nactive_file 3\ninactive_file " + std::to_string(inactive) +
                                       "\n"}};
}

Files merge(std::initializer_list<Files> parts) {
    Files all;
    for (const Files &p : parts) all.insert(p.begin(), p.end());
    return all;
}

struct Case {
    const char *name;
    Files files;
    uint64_t bytes;
    std::string source;
    bool hidden = false; // a memory cgroup may apply but was not read
    uint64_t as_limit = kNone, data_limit = kNone;
};

void lay_out(const TempDir &dir, const Files &files) {
    for (const auto &[path, content] : files) {
        std::filesystem::create_directories((std::filesystem::path(dir.path()) / path).parent_path());
        dir.write(path, content);
    }
}

TEST(MemLimit, TheTightestSourceBinds) {
    const std::string m = "sys/fs/cgroup/memory", u = "sys/fs/cgroup";
    const Case cases[] = {
        {"available memory alone: no cgroup to be read",
         {{"proc/meminfo", "MemAvailable:   20000000 kB\n"}}, k20G, "available memory", true},
        {"v1: limit less usage",
         machine("5:pids:/\n4:memory:/a/b\n0::/\n", kV1Mount,
                 merge({v1_dir(m, kV1Unlimited, 7), v1_dir(m + "/a/b", "500000000\n", 100000000)})),
         400000000, "memory cgroup limit"},
        {"v1: the leaf unlimited, its parent limited",
         machine("4:memory:/a/b\n", kV1Mount,
                 merge({v1_dir(m + "/a/b", kV1Unlimited, 100000000), v1_dir(m + "/a", "300000000\n", 200000000),
                        v1_dir(m, kV1Unlimited, 900000000)})),
         100000000, "memory cgroup limit"},
        {"v1: controllers mounted together",
         machine("3:cpu,memory:/x\n", mount("/", "/sys/fs/cgroup/cpu,memory", "cgroup", "rw,cpu,memory"),
                 v1_dir("sys/fs/cgroup/cpu,memory/x", "7000000\n", 1000000)),
         6000000, "memory cgroup limit"},
        // 1 GiB holding 700 MiB of clean page cache leaves 724 MiB, not 324.
        {"v1: reclaimable page cache is not in use",
         machine("4:memory:/c\n", kV1Mount, v1_dir(m + "/c", "1073741824\n", 1000 * kMiB, 700 * kMiB)),
         724 * kMiB, "memory cgroup limit"},
        {"v2: reclaimable page cache is not in use",
         machine("0::/c\n", kV2Mount, merge({v2_dir(u, "", 0), v2_dir(u + "/c", "1073741824\n", 1000 * kMiB, 700 * kMiB)})),
         724 * kMiB, "memory cgroup limit"},
        {"v2: max in the leaf, a limit above it",
         machine("0::/user/x\n", kV2Mount,
                 merge({v2_dir(u + "/user/x", "max\n", 400000), v2_dir(u + "/user", "2000000\n", 500000)})),
         1500000, "memory cgroup limit"},
        {"v2 in a cgroup namespace: the mount's root holds the limit",
         machine("0::/\n", kV2Mount, v2_dir(u, "1073741824\n", 73741824)), 1000000000, "memory cgroup limit"},
        {"hybrid: memory is the v1 line's, whatever unified shows",
         machine("4:memory:/a\n0::/s\n", kV1Mount + mount("/", "/sys/fs/cgroup/unified", "cgroup2", "rw"),
                 merge({v1_dir(m + "/a", "5000000\n", 1000000), v2_dir(u + "/unified/s", "3000000\n", 1000000)})),
         4000000, "memory cgroup limit"},
        // The container's own cgroup bound at the mount point: the path
        // below the mount's root is the folder, not the whole path joined.
        {"v1 nested container: the mount shows the outer container's cgroup",
         machine("4:memory:/docker/outer/inner\n", mount("/docker/outer", "/sys/fs/cgroup/memory", "cgroup", "rw,memory"),
                 merge({v1_dir(m, "2000000000\n", 100000000), v1_dir(m + "/inner", "600000000\n", 100000000),
                        v1_dir(m + "/docker/outer/inner", "1900000000\n", 0)})),
         500000000, "memory cgroup limit"},
        {"v2 private mount whose root is not /",
         machine("0::/user.slice/job/step\n", mount("/user.slice/job", "/sys/fs/cgroup", "cgroup2", "rw"),
                 merge({v2_dir(u, "900000\n", 100000), v2_dir(u + "/step", "max\n", 50000)})),
         800000, "memory cgroup limit"},
        {"of two mounts that show the path, the one with the longer root",
         machine("0::/a/b\n", kV2Mount + mount("/a", "/mnt/cg\\040a", "cgroup2", "rw"),
                 merge({v2_dir(u + "/a/b", "5000000\n", 0), v2_dir("mnt/cg a/b", "4000000\n", 0)})),
         4000000, "memory cgroup limit"},
        {"a mount hidden under another: the one that is still there",
         machine("0::/a/b\n", mount("/", "/mnt/cg", "cgroup2", "rw") + kV2Mount, v2_dir("mnt/cg/a/b", "4000000\n", 0)),
         4000000, "memory cgroup limit"},
        {"a cgroup path no mount shows: not read",
         machine("0::/elsewhere\n", mount("/a", "/sys/fs/cgroup", "cgroup2", "rw"), v2_dir(u, "1000\n", 0)),
         k20G, "available memory", true},
        {"/sys/fs/cgroup masked: the mounts are listed but their folders are gone",
         machine("4:memory:/a\n0::/\n", kV1Mount, {}), k20G, "available memory", true},
        {"no mountinfo: not read", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cgroup.controllers", "memory\n"}},
         physical_memory(), "physical memory", true},
        {"a cgroup already over its limit leaves nothing",
         machine("4:memory:/a\n", kV1Mount, v1_dir(m + "/a", "1000\n", 5000)), 0, "memory cgroup limit"},
        {"page cache larger than the usage leaves the whole limit",
         machine("4:memory:/a\n", kV1Mount, v1_dir(m + "/a", "1000000\n", 5000, 9000)), 1000000, "memory cgroup limit"},
        {"an unreadable limit is left out",
         machine("0::/s\n", kV2Mount, {{u + "/s/cgroup.controllers", "memory\n"}, {u + "/s/memory.max", "garbage\n"}}),
         k20G, "available memory"},
        // 2^54 kB is 2^64 bytes: it must not wrap to 0.
        {"huge values saturate",
         {{"proc/meminfo", "MemAvailable: 18014398509481984 kB\n"},
          {"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kV2Mount},
          {u + "/cgroup.controllers", "memory\n"},
          {u + "/memory.max", "99999999999999999999999\n"},
          {u + "/memory.current", "5\n"}},
         UINT64_MAX - 5, "memory cgroup limit"},
        {"data size less the data segment", machine("", "", {}), 104857600 - 1024 * 1024, "data-size limit", true,
         1073741824, 104857600},
        {"a tie goes to the first source",
         {{"proc/meminfo", "MemAvailable: 1000 kB\n"},
          {"proc/self/cgroup", "4:memory:/\n"},
          {"proc/self/mountinfo", kV1Mount},
          {m + "/memory.limit_in_bytes", "1024000\n"},
          {m + "/memory.usage_in_bytes", "0\n"}},
         1024000, "available memory"},
        {"a kernel without the memory controller hides nothing",
         machine("0::/\n", "", {{"proc/cgroups", "#subsys_name\thierarchy\tnum_cgroups\tenabled\ncpu\t1\t1\t1\n"
                                                   "memory\t0\t1\t0\n"}}),
         k20G, "available memory"},
        {"no source at all: physical memory", {}, physical_memory(), "physical memory", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        lay_out(dir, c.files);
        tolp_mem_limit_t got = tolp_mem_limit_probe(dir.path().c_str(), c.as_limit, c.data_limit);
        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_EQ(std::string(got.source), c.source);
        EXPECT_EQ(got.cgroup_hidden, c.hidden);
    }
}

// Other runs' claims come off each limit they share with this process:
// every claim off the machine's memory, a claim off a cgroup's limit only
// when it lies in that cgroup; each counts at most what its own limits, or
// the limits it shares, could give it.
TEST(MemLimit, OtherRunsClaimsComeOffTheLimitsTheyShare) {
    const std::string m = "sys/fs/cgroup/memory";
    // The process in /p/a (1 GB, 100 MB used) under /p (2 GB, 1.2 GB used):
    // 900 MB in the leaf, 800 MB in the parent.
    const Files files = machine("4:memory:/p/a\n", kV1Mount,
                                merge({v1_dir(m, kV1Unlimited, 0), v1_dir(m + "/p", "2000000000\n", 1200000000),
                                       v1_dir(m + "/p/a", "1000000000\n", 100000000),
                                       v1_dir(m + "/p/b", kV1Unlimited, 0), v1_dir(m + "/q", "64000000\n", 0)}));
    struct Claim {
        uint64_t bytes;
        std::vector<std::string> in; // the fixture folders it lies in
        uint64_t cap = kNone;
    };
    const struct {
        const char *name;
        std::vector<Claim> claims;
        uint64_t bytes;
        std::string source;
        uint64_t reserved;
        uint32_t runs;
        uint64_t as_limit = kNone;
    } cases[] = {
        {"none: the parent binds", {}, 800000000, "memory cgroup limit", 0, 0},
        {"a run in the same leaf", {{300000000, {m + "/p/a", m + "/p", m}}}, 500000000, "memory cgroup limit",
         300000000, 1},
        {"a run in the sibling: off the parent, not the leaf", {{700000000, {m + "/p/b", m + "/p", m}}}, 100000000,
         "memory cgroup limit", 700000000, 1},
        {"a run elsewhere: off available memory only", {{500000000, {m + "/q", m}}}, 800000000,
         "memory cgroup limit", 0, 0},
        {"a run whose cgroups are unknown: off available memory only",
         {{19900000000, {}}}, k20G - 19900000000, "available memory", 19900000000, 1},
        {"two runs in the parent", {{300000000, {m + "/p/b", m + "/p"}}, {200000000, {m + "/p/a", m + "/p"}}},
         300000000, "memory cgroup limit", 500000000, 2},
        {"more than the room leaves nothing", {{900000001, {m + "/p/a", m + "/p"}}}, 0, "memory cgroup limit",
         900000001, 1},
        {"a claim beyond its own limit counts that limit", {{uint64_t{1} << 62, {m + "/p/b", m + "/p"}, 64000000}},
         736000000, "memory cgroup limit", 64000000, 1},
        {"a claim in the leaf counts at most the leaf's limit", {{uint64_t{1} << 62, {m + "/p/a", m + "/p"}}}, 0,
         "memory cgroup limit", 1000000000, 1},
        {"a claim nobody shares counts at most the machine's memory", {{uint64_t{1} << 62, {}}}, 0,
         "available memory", 24680648ull * 1024, 1},
        {"a run that holds all it reserved counts nothing", {{0, {m + "/p/a"}}}, 800000000, "memory cgroup limit",
         0, 0},
        {"never off the process's own address space", {{700000000, {m + "/p/b", m + "/p"}}},
         50000000 - 102400 * 1024 + 100000000, "address-space limit", 0, 0, 150000000},
    };
    TempDir dir;
    lay_out(dir, files);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tolp_mem_claim_t> claims;
        for (const Claim &cl : c.claims) {
            tolp_mem_claim_t claim{cl.bytes, {}, cl.cap};
            for (const std::string &folder : cl.in) {
                struct stat st;
                ASSERT_EQ(stat((dir.path() + "/" + folder).c_str(), &st), 0) << folder;
                char id[64];
                snprintf(id, sizeof id, "%" PRIx64 "-%" PRIx64, static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(st.st_ino));
                claim.cgroups.push_back(id);
            }
            claims.push_back(claim);
        }
        tolp_mem_limit_t got = tolp_mem_limit_probe(dir.path().c_str(), c.as_limit, kNone, claims);
        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_EQ(std::string(got.source), c.source);
        EXPECT_EQ(got.reserved, c.reserved);
        EXPECT_EQ(got.runs, c.runs);
    }
}

// What the process holds, as the binding source counts it, so that a run
// can ask again whether its whole need fits once it holds part of it.
TEST(MemLimit, WhatTheProcessHoldsIsReportedBesideTheLimit) {
    TempDir dir;
    lay_out(dir, machine("4:memory:/a\n", kV1Mount, v1_dir("sys/fs/cgroup/memory/a", "1000000000\n", 1000)));
    EXPECT_EQ(tolp_mem_limit_probe(dir.path().c_str(), kNone, kNone).held, 2048u * 1024);
    EXPECT_EQ(tolp_mem_limit_probe(dir.path().c_str(), 500000000, kNone).held, 102400u * 1024);
}

// The stacks of threads the run has not started yet come off the
// address-space and data-size limits, never off memory: with 3 of 16
// threads running, 13 stacks of 8 MiB.
TEST(MemLimit, StacksOfThreadsNotStartedComeOffTheResourceLimitsOnly) {
    TempDir dir;
    Files files = machine("", "", {});
    files["proc/self/status"] = "Name:\ttolp\nThreads:\t3\nVmSize:\t  102400 kB\nVmData:\t 1024 kB\nVmRSS:\t 2048 kB\n";
    lay_out(dir, files);
    const uint64_t stacks = 13 * 8388608ull;
    struct Limits {
        const char *source;
        uint64_t as, data, bytes, unmapped;
    } cases[] = {
        {"address-space limit", 1000000000, kNone, 1000000000 - 102400 * 1024 - stacks, stacks},
        {"data-size limit", kNone, 500000000, 500000000 - 1024 * 1024 - stacks, stacks},
        {"available memory", kNone, kNone, 20000000ull * 1024, 0},
    };
    for (const Limits &c : cases) {
        SCOPED_TRACE(c.source);
        tolp_mem_limit_t got = tolp_mem_limit_probe(dir.path().c_str(), c.as, c.data, {}, 16, 8388608);
        EXPECT_EQ(std::string(got.source), c.source);
        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_EQ(got.unmapped, c.unmapped);
    }
    // Every thread started: nothing is still to be mapped.
    EXPECT_EQ(tolp_mem_limit_probe(dir.path().c_str(), 1000000000, kNone, {}, 3, 8388608).unmapped, 0u);
}

// The live probe never reports more than the machine's physical memory,
// reads afresh each time, and on this machine finds its cgroup when /proc
// and /sys are there to read.
TEST(MemLimit, TheLiveProcessGetsNoMoreThanTheMachineHas) {
    tolp_mem_limit_t got = tolp_mem_limit_live({});
    EXPECT_LE(got.bytes, physical_memory());
    EXPECT_NE(got.source, nullptr);
    EXPECT_GT(got.held, 0u);
    std::ifstream cg("/proc/self/cgroup");
    if (cg && std::filesystem::exists("/sys/fs/cgroup")) {
        EXPECT_FALSE(got.cgroup_hidden);
    }
}

// A run that cannot see its cgroup says so once, however often it looks
// again (before each level), and otherwise prints what a plain run prints;
// a plain run on this machine never says so.
TEST(MemLimit, AHiddenCgroupIsNamedOnceAndChangesNothingElse) {
    RunInput in;
    const std::vector<std::string> args = in.args({"0", "1"});
    RunResult plain = run_tolp(args);
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    if (cgroup_hidden_here()) {
        // Every run here lacks its cgroup already: named once (the runner
        // took it out of the streams), and no mask can hide more.
        EXPECT_EQ(plain.cgroup_notes, 1);
        GTEST_SKIP() << "this environment hides the memory cgroup itself: every run names it, nothing is left to mask";
    }
    EXPECT_EQ(plain.err.find("no memory cgroup"), std::string::npos) << plain.err;

    const struct {
        const char *name, *mask;
    } cases[] = {
        {"/sys/fs/cgroup masked", "mount -t tmpfs none /sys/fs/cgroup"},
        {"/proc masked", "mount -t tmpfs none /proc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (under_sanitizer() && strstr(c.mask, "/proc")) continue; // a sanitizer needs /proc itself
        // A mount namespace of its own (private mounts), so the mask stays there.
        RunResult r = run_in_shell(std::string("unshare -m sh -c '") + c.mask + " && exec \"$0\" \"$@\"' \"$0\" \"$@\"",
                                   args, 120);
        if (r.status != 0 && r.out.empty())
            GTEST_SKIP() << "no private mount namespace can be made here (needs root and unshare): " << r.err;
        EXPECT_EQ(r.status, plain.status);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, kNote + plain.err);
    }
}

} // namespace
