// The memory this process may use, read from fixture copies of /proc and
// /sys laid out under a temporary folder, so that every kind of limit is
// tested without a real cgroup.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tolp_mem_limit.h"

namespace {

constexpr uint64_t kNone = UINT64_MAX;
const std::string kMeminfo20G = "MemTotal:       24680648 kB\nMemFree:        20000000 kB\n"
                                "MemAvailable:   20000000 kB\nBuffers:            1000 kB\n";
constexpr uint64_t k20G = 20000000ull * 1024;
// v1 writes this for "no limit".
const std::string kV1Unlimited = "9223372036854771712\n";

uint64_t physical_memory() {
    return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

struct Case {
    const char *name;
    std::map<std::string, std::string> files; // path under the root -> content
    uint64_t as_limit, data_limit;
    uint64_t bytes;
    std::string source;
};

TEST(MemLimit, TheTightestSourceBinds) {
    const Case cases[] = {
        {"available memory alone", {{"proc/meminfo", kMeminfo20G}}, kNone, kNone, k20G, "available memory"},
        {"v1 cgroup: limit less usage",
         {{"proc/meminfo", kMeminfo20G},
          {"proc/self/cgroup", "5:pids:/\n4:memory:/a/b\n0::/\n"},
          {"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "500000000\n"},
          {"sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", "100000000\n"}},
         kNone, kNone, 400000000, "memory cgroup limit"},
        {"v1 cgroup unlimited, its parent limited",
         {{"proc/meminfo", kMeminfo20G},
          {"proc/self/cgroup", "4:memory:/a/b\n"},
          {"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", kV1Unlimited},
          {"sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", "100000000\n"},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "300000000\n"},
          {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "200000000\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", kV1Unlimited}},
         kNone, kNone, 100000000, "memory cgroup limit"},
        {"v1 controllers listed together",
         {{"proc/meminfo", kMeminfo20G},
          {"proc/self/cgroup", "3:cpu,memory:/x\n"},
          {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "7000000\n"},
          {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "1000000\n"}},
         kNone, kNone, 6000000, "memory cgroup limit"},
        {"v1 path hidden by a container: its own folder is the mount",
         {{"proc/meminfo", kMeminfo20G},
          {"proc/self/cgroup", "4:memory:/docker/abc\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "73741824\n"}},
         kNone, kNone, 1000000000, "memory cgroup limit"},
        {"v2 cgroup: max in the leaf, a limit above it",
         {{"proc/meminfo", kMeminfo20G},
          {"proc/self/cgroup", "0::/user/x\n"},
          {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
          {"sys/fs/cgroup/user/x/memory.max", "max\n"},
          {"sys/fs/cgroup/user/x/memory.current", "400000\n"},
          {"sys/fs/cgroup/user/memory.max", "2000000\n"},
          {"sys/fs/cgroup/user/memory.current", "500000\n"}},
         kNone, kNone, 1500000, "memory cgroup limit"},
        {"v2 in a container: the root folder has the limit",
         {{"proc/meminfo", kMeminfo20G},
          {"proc/self/cgroup", "0::/\n"},
          {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
          {"sys/fs/cgroup/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/memory.current", "73741824\n"}},
         kNone, kNone, 1000000000, "memory cgroup limit"},
        {"v2 beside v1 (hybrid), under unified",
         {{"proc/meminfo", kMeminfo20G},
          {"proc/self/cgroup", "4:memory:/\n0::/s\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", kV1Unlimited},
          {"sys/fs/cgroup/unified/s/memory.max", "3000000\n"},
          {"sys/fs/cgroup/unified/s/memory.current", "1000000\n"}},
         kNone, kNone, 2000000, "memory cgroup limit"},
        {"a cgroup already over its limit leaves nothing",
         {{"proc/meminfo", kMeminfo20G},
          {"proc/self/cgroup", "4:memory:/a\n"},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "1000\n"},
          {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "5000\n"}},
         kNone, kNone, 0, "memory cgroup limit"},
        {"an unreadable limit is left out",
         {{"proc/meminfo", kMeminfo20G},
          {"proc/self/cgroup", "0::/s\n"},
          {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
          {"sys/fs/cgroup/s/memory.max", "garbage\n"}},
         kNone, kNone, k20G, "available memory"},
        {"address space less what is mapped",
         {{"proc/meminfo", kMeminfo20G}, {"proc/self/status", "Name:\ttolp\nVmSize:\t  102400 kB\nVmData:\t 1024 kB\n"}},
         1073741824, kNone, 1073741824 - 102400 * 1024, "address-space limit"},
        {"data size less the data segment",
         {{"proc/meminfo", kMeminfo20G}, {"proc/self/status", "VmSize:\t  102400 kB\nVmData:\t 1024 kB\n"}},
         1073741824, 104857600, 104857600 - 1024 * 1024, "data-size limit"},
        {"a tie goes to the first source",
         {{"proc/meminfo", "MemAvailable: 1000 kB\n"},
          {"proc/self/cgroup", "4:memory:/\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1024000\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "0\n"}},
         kNone, kNone, 1024000, "available memory"},
        {"no source at all: physical memory", {}, kNone, kNone, physical_memory(), "physical memory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto &[path, content] : c.files) {
            std::filesystem::path full = std::filesystem::path(dir.path()) / path;
            std::filesystem::create_directories(full.parent_path());
            dir.write(path, content);
        }
        tolp_mem_limit_t got = tolp_mem_limit_probe(dir.path().c_str(), c.as_limit, c.data_limit);
        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_EQ(std::string(got.source), c.source);
    }
}

// The live probe never reports more than the machine's physical memory.
TEST(MemLimit, TheLiveProcessGetsNoMoreThanTheMachineHas) {
    tolp_mem_limit_t got = tolp_mem_limit_of_process();
    EXPECT_LE(got.bytes, physical_memory());
    EXPECT_NE(got.source, nullptr);
}

} // namespace
