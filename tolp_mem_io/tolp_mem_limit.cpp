// The memory this process can really get, from /proc, the memory cgroup and
// the resource limits.
#include "tolp_mem_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// A whole small file (the /proc and /sys files read here are a few KiB).
std::optional<std::string> slurp(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char piece[4096];
    ssize_t got;
    while ((got = read(fd, piece, sizeof piece)) > 0) text.append(piece, static_cast<size_t>(got));
    close(fd);
    if (got < 0) return std::nullopt;
    return text;
}

// A whole decimal number at the start of `text` (leading blanks allowed).
std::optional<uint64_t> number(const std::string &text) {
    const char *s = text.c_str();
    while (*s == ' ' || *s == '\t') s++;
    if (*s < '0' || *s > '9') return std::nullopt;
    return strtoull(s, nullptr, 10);
}

std::optional<uint64_t> number_file(const std::string &path) {
    auto text = slurp(path);
    return text ? number(*text) : std::nullopt;
}

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The value in bytes of a "Key:   N kB" line of a /proc file.
std::optional<uint64_t> kib_field(const std::string &text, const std::string &key) {
    for (const std::string &line : lines_of(text)) {
        if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
        auto kib = number(line.substr(key.size() + 1));
        return kib ? std::optional<uint64_t>(*kib * 1024) : std::nullopt;
    }
    return std::nullopt;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Candidate {
    std::optional<uint64_t> bytes;
    const char *source;
};

void take(tolp_mem_limit_t &best, bool &found, const Candidate &c) {
    if (!c.bytes) return;
    if (!found || *c.bytes < best.bytes) best = {*c.bytes, c.source};
    found = true;
}

uint64_t headroom(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// The tightest limit less usage over the cgroup folder of `path` under
// `base` and all its ancestors up to `base`. A path the mount does not show
// (a container that sees only its own cgroup) leaves `base` alone.
std::optional<uint64_t> cgroup_headroom(const std::string &base, const std::string &path,
                                        const char *limit_file, const char *usage_file, bool v1) {
    if (!is_dir(base)) return std::nullopt;
    std::string dir = base;
    if (path != "/") dir.append(path);
    if (!is_dir(dir)) dir.resize(base.size());
    std::optional<uint64_t> best;
    for (;;) {
        auto limit = number_file(dir + "/" + limit_file);
        // v2 writes "max" for no limit; v1 a page count near 2^63.
        bool unlimited = !limit || (v1 && *limit >= (uint64_t{1} << 62));
        if (!unlimited) {
            auto used = number_file(dir + "/" + usage_file);
            uint64_t room = headroom(*limit, used ? *used : 0);
            if (!best || room < *best) best = room;
        }
        if (dir.size() <= base.size()) break;
        dir.resize(dir.rfind('/')); // the parent cgroup
    }
    return best;
}

// The process's memory cgroup from proc/self/cgroup: the v2 line "0::path"
// and the v1 line whose controllers include "memory".
std::optional<uint64_t> cgroup_limit(const std::string &root) {
    auto text = slurp(root + "/proc/self/cgroup");
    if (!text) return std::nullopt;
    std::optional<uint64_t> best;
    auto keep = [&best](std::optional<uint64_t> v) {
        if (v && (!best || *v < *best)) best = v;
    };
    for (const std::string &line : lines_of(*text)) {
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (path.empty() || path[0] != '/') continue;
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            std::string cg = root + "/sys/fs/cgroup";
            std::string base = slurp(cg + "/cgroup.controllers") ? cg : cg + "/unified";
            keep(cgroup_headroom(base, path, "memory.max", "memory.current", false));
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            keep(cgroup_headroom(root + "/sys/fs/cgroup/memory", path, "memory.limit_in_bytes",
                                 "memory.usage_in_bytes", true));
        }
    }
    return best;
}

std::optional<uint64_t> rlimit_headroom(uint64_t limit, const std::optional<std::string> &status,
                                        const char *field) {
    if (limit == UINT64_MAX) return std::nullopt;
    auto used = status ? kib_field(*status, field) : std::nullopt;
    return headroom(limit, used ? *used : 0);
}

uint64_t from_rlimit(int resource) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return rl.rlim_cur;
}

} // namespace

tolp_mem_limit_t tolp_mem_limit_probe(const char *root, uint64_t as_limit, uint64_t data_limit) {
    std::string r = root;
    auto meminfo = slurp(r + "/proc/meminfo");
    auto status = slurp(r + "/proc/self/status");

    tolp_mem_limit_t best{0, nullptr};
    bool found = false;
    take(best, found, {meminfo ? kib_field(*meminfo, "MemAvailable") : std::nullopt, "available memory"});
    take(best, found, {cgroup_limit(r), "memory cgroup limit"});
    take(best, found, {rlimit_headroom(as_limit, status, "VmSize"), "address-space limit"});
    take(best, found, {rlimit_headroom(data_limit, status, "VmData"), "data-size limit"});
    if (found) return best;

    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    uint64_t phys = pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                               : UINT64_MAX;
    return {phys, "physical memory"};
}

tolp_mem_limit_t tolp_mem_limit_of_process(void) {
    return tolp_mem_limit_probe("", from_rlimit(RLIMIT_AS), from_rlimit(RLIMIT_DATA));
}
