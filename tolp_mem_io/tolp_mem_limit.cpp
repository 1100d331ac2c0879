// The memory this process can really get, from /proc, the memory cgroup and
// the resource limits.
#include "tolp_mem_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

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

// A whole decimal number at the start of `text` (leading blanks allowed);
// one too large for 64 bits reads as UINT64_MAX.
std::optional<uint64_t> number(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    if (*s < '0' || *s > '9') return std::nullopt;
    errno = 0;
    unsigned long long v = strtoull(s, nullptr, 10);
    return errno == ERANGE ? UINT64_MAX : static_cast<uint64_t>(v);
}

std::optional<uint64_t> number_file(const std::string &path) {
    auto text = slurp(path);
    return text ? number(text->c_str()) : std::nullopt;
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

// The blank-separated words of a line.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The value of a "key value" line (memory.stat) or of a "Key: value" line
// (/proc files; `key` then ends with ':').
std::optional<uint64_t> field(const std::string &text, const std::string &key) {
    for (const std::string &line : lines_of(text)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            (line[key.size()] == ' ' || line[key.size()] == '\t'))
            return number(line.c_str() + key.size());
    }
    return std::nullopt;
}

// The value in bytes of a "Key:   N kB" line of a /proc file.
std::optional<uint64_t> kib_field(const std::optional<std::string> &text, const char *key) {
    if (!text) return std::nullopt;
    auto kib = field(*text, std::string(key) + ":");
    return kib ? std::optional<uint64_t>(sat_mul(*kib, 1024)) : std::nullopt;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path field of /proc/self/mountinfo, whose blanks, tabs, line ends and
// backslashes are written as octal escapes.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool has_word(const std::string &list, const std::string &word) {
    return ("," + list + ",").find("," + word + ",") != std::string::npos;
}

// The process's memory cgroup as a folder: `dir` the cgroup's own folder,
// `top` the folder of the mount it was found under (the walk up to the
// ancestors stops there: the mount shows nothing above).
struct Cgroup {
    std::string dir, top;
    bool v1;
};

// The folder of cgroup `path` under the mounts of its hierarchy (v1 with
// the memory controller, or v2) in mountinfo. A mount whose root is not "/"
// (a container's bind of its own cgroup, a private mount) shows the part
// of the hierarchy under that root; of the mounts that show the path, the
// one with the longest root, and of those the last mounted, which hides
// an earlier one on the same place.
std::optional<Cgroup> locate(const std::string &root, const std::string &mountinfo, const std::string &path,
                             bool v1) {
    struct Match {
        size_t root_len;
        std::string dir, top;
    };
    std::vector<Match> matches;
    for (const std::string &line : lines_of(mountinfo)) {
        std::vector<std::string> w = words_of(line);
        size_t dash = 0;
        while (dash < w.size() && w[dash] != "-") dash++;
        // Then: file system type, source, super options.
        if (dash < 5 || dash + 3 >= w.size()) continue;
        const std::string &fstype = w[dash + 1];
        const std::string &options = w[dash + 3];
        if (v1 ? !(fstype == "cgroup" && has_word(options, "memory")) : fstype != "cgroup2") continue;
        std::string mroot = unescape(w[3]), point = unescape(w[4]);
        std::string rel;
        if (mroot == "/")
            rel = path == "/" ? "" : path;
        else if (path == mroot)
            rel = "";
        else if (path.size() > mroot.size() && path.compare(0, mroot.size(), mroot) == 0 && path[mroot.size()] == '/')
            rel = path.substr(mroot.size());
        else
            continue;
        std::string top = root + (point == "/" ? "" : point);
        matches.push_back({mroot == "/" ? 0 : mroot.size(), top + rel, top});
    }
    // Longest root first; among equals the later line.
    const Match *best = nullptr;
    for (const Match &m : matches)
        if (is_dir(m.dir) && (!best || m.root_len >= best->root_len)) best = &m;
    if (!best) return std::nullopt;
    return Cgroup{best->dir, best->top, v1};
}

// The memory cgroup named in `cgroups` (the text of a proc/PID/cgroup
// file): its line whose controllers include "memory" (v1), else its v2 line
// "0::path", found under this process's mounts. Only one hierarchy can hold
// the memory controller. `path` is the line's path.
std::optional<Cgroup> memory_cgroup_in(const std::string &root, const std::string &cgroups,
                                       std::string *path_out = nullptr) {
    auto mountinfo = slurp(root + "/proc/self/mountinfo");
    if (!mountinfo) return std::nullopt;
    std::optional<std::string> v1, v2;
    for (const std::string &line : lines_of(cgroups)) {
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (path.empty() || path[0] != '/') continue;
        if (has_word(controllers, "memory"))
            v1 = path;
        else if (line.compare(0, a, "0") == 0 && controllers.empty())
            v2 = path;
    }
    if (path_out) *path_out = v1 ? *v1 : v2 ? *v2 : "";
    if (v1) return locate(root, *mountinfo, *v1, true);
    if (v2) return locate(root, *mountinfo, *v2, false);
    return std::nullopt;
}

std::optional<Cgroup> memory_cgroup(const std::string &root) {
    auto cgroups = slurp(root + "/proc/self/cgroup");
    return cgroups ? memory_cgroup_in(root, *cgroups) : std::nullopt;
}

// Whether the folder really is a cgroup of its kind: a file every such
// folder has, the hierarchy's root too.
bool cgroup_readable(const Cgroup &cg) {
    return slurp(cg.dir + (cg.v1 ? "/memory.usage_in_bytes" : "/cgroup.controllers")).has_value();
}

// False only where proc/cgroups shows that the kernel has no memory
// controller, or has it disabled: then no cgroup limit can apply.
bool memory_controller_may_exist(const std::string &root) {
    auto cgroups = slurp(root + "/proc/cgroups");
    if (!cgroups) return true;
    for (const std::string &line : lines_of(*cgroups)) {
        std::vector<std::string> w = words_of(line);
        if (w.size() >= 4 && w[0] == "memory") return w[3] != "0";
    }
    return false;
}

// A folder's identity: its device and inode, the same whichever mount or
// namespace shows it (a cgroup's folder is its cgroup's kernfs node).
std::optional<std::string> folder_id(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return std::nullopt;
    char id[64];
    snprintf(id, sizeof id, "%" PRIx64 "-%" PRIx64, static_cast<uint64_t>(st.st_dev),
             static_cast<uint64_t>(st.st_ino));
    return id;
}

// The cgroup's folder and each of its ancestors up to the mount, leaf
// first: identity, limit (UINT64_MAX for none) and the room under it, the
// limit less usage less reclaimable page cache.
struct Link {
    std::string id;
    bool limited;
    uint64_t limit, room;
};

std::vector<Link> cgroup_links(const Cgroup &cg) {
    const char *limit_file = cg.v1 ? "memory.limit_in_bytes" : "memory.max";
    const char *usage_file = cg.v1 ? "memory.usage_in_bytes" : "memory.current";
    const char *cache_key = cg.v1 ? "total_inactive_file" : "inactive_file";
    std::string dir = cg.dir;
    std::vector<Link> links;
    for (;;) {
        auto limit = number_file(dir + "/" + limit_file);
        // v2 writes "max" for no limit; v1 a page count near 2^63.
        bool unlimited = !limit || (cg.v1 && *limit >= (uint64_t{1} << 62));
        Link link{folder_id(dir).value_or(""), !unlimited, UINT64_MAX, UINT64_MAX};
        if (!unlimited) {
            auto used = number_file(dir + "/" + usage_file);
            auto stat = slurp(dir + "/memory.stat");
            auto cache = stat ? field(*stat, cache_key) : std::nullopt;
            uint64_t in_use = sat_sub(used ? *used : 0, cache ? *cache : 0);
            link.limit = *limit;
            link.room = sat_sub(*limit, in_use);
        }
        links.push_back(link);
        if (dir.size() <= cg.top.size()) break;
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < cg.top.size()) break;
        dir.resize(slash); // the parent cgroup
    }
    return links;
}

struct Candidate {
    std::optional<uint64_t> bytes;
    const char *source;
    std::optional<uint64_t> held;
    bool shared;        // other runs' reservations come off it
    std::string cgroup; // the cgroup whose limit it is; "" for the machine's memory
    uint64_t limit = UINT64_MAX;
    uint64_t unmapped = 0; // stacks still to be mapped, already off `bytes`
};

// The run's threads and each one's stack (tolp_mem_limit_threads).
int64_t run_threads = 0;
uint64_t run_stack_bytes = 0;

uint64_t from_rlimit(int resource) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return rl.rlim_cur;
}

std::atomic<bool> noted{false};

void note_if_unchecked(const tolp_mem_limit_t &limit) {
    if (!limit.cgroup_hidden || noted.exchange(true)) return;
    fprintf(stderr, "tolp: no memory cgroup could be read; this run is not checked against a container's memory "
                    "limit\n");
}

} // namespace

tolp_mem_limit_t tolp_mem_limit_probe(const char *root, uint64_t as_limit, uint64_t data_limit,
                                      const std::vector<tolp_mem_claim_t> &claims, int64_t threads,
                                      uint64_t stack_bytes) {
    std::string r = root;
    auto meminfo = slurp(r + "/proc/meminfo");
    auto status = slurp(r + "/proc/self/status");
    auto rss = kib_field(status, "VmRSS");
    std::optional<Cgroup> cg = memory_cgroup(r);
    bool cgroup_read = cg && cgroup_readable(*cg);
    bool hidden = !cgroup_read && memory_controller_may_exist(r);

    // Threads the process will still start map their stacks beside the
    // need: they come off what the address space and the data size allow.
    auto started = status ? field(*status, "Threads:") : std::nullopt;
    const uint64_t unstarted =
        threads > 0 && static_cast<uint64_t>(threads) > started.value_or(1) ? threads - started.value_or(1) : 0;
    const uint64_t unmapped = sat_mul(unstarted, stack_bytes);
    auto rlimit_room = [&](uint64_t limit, const char *key, const char *source) -> Candidate {
        if (limit == UINT64_MAX) return {std::nullopt, source, std::nullopt, false, "", UINT64_MAX};
        auto used = kib_field(status, key);
        return {sat_sub(limit, sat_add(used ? *used : 0, unmapped)), source, used, false, "", limit, unmapped};
    };
    auto total = kib_field(meminfo, "MemTotal");
    std::vector<Candidate> candidates = {
        {kib_field(meminfo, "MemAvailable"), "available memory", rss, true, "", total.value_or(UINT64_MAX)}};
    // Each limited cgroup on the way up is a source of its own: another
    // run's reservation comes off the limits it shares with this process.
    for (const Link &link : cgroup_read ? cgroup_links(*cg) : std::vector<Link>{})
        if (link.limited)
            candidates.push_back({link.room, "memory cgroup limit", rss, true, link.id, link.limit});
    candidates.push_back(rlimit_room(as_limit, "VmSize", "address-space limit"));
    candidates.push_back(rlimit_room(data_limit, "VmData", "data-size limit"));
    if (std::none_of(candidates.begin(), candidates.end(), [](const Candidate &c) { return c.bytes.has_value(); })) {
        long pages = sysconf(_SC_PHYS_PAGES);
        long page_size = sysconf(_SC_PAGESIZE);
        uint64_t phys = pages > 0 && page_size > 0
                            ? sat_mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size))
                            : UINT64_MAX;
        candidates.push_back({phys, "physical memory", rss.value_or(0), true, "", phys});
    }

    // A claim counts at most what its own limits could give its run: the
    // tightest of its own (cap) and of this process's sources it shares.
    std::vector<uint64_t> counted;
    for (const tolp_mem_claim_t &claim : claims) {
        uint64_t most = std::min(claim.bytes, claim.cap);
        for (const Candidate &c : candidates) {
            bool under = c.shared && (c.cgroup.empty() || std::find(claim.cgroups.begin(), claim.cgroups.end(),
                                                                    c.cgroup) != claim.cgroups.end());
            if (c.bytes && under) most = std::min(most, c.limit);
        }
        counted.push_back(most);
    }

    tolp_mem_limit_t best{0, nullptr};
    for (const Candidate &c : candidates) {
        if (!c.bytes) continue;
        uint64_t reserved = 0;
        uint32_t runs = 0;
        for (size_t i = 0; c.shared && i < claims.size(); i++) {
            const auto &ids = claims[i].cgroups;
            if (counted[i] == 0 || (!c.cgroup.empty() && std::find(ids.begin(), ids.end(), c.cgroup) == ids.end()))
                continue;
            reserved = sat_add(reserved, counted[i]);
            runs++;
        }
        uint64_t bytes = sat_sub(*c.bytes, reserved);
        if (!best.source || bytes < best.bytes)
            best = {bytes, c.source, c.held.value_or(0), reserved, runs, c.unmapped};
    }
    best.cgroup_hidden = hidden;
    return best;
}

tolp_mem_cgroup_t tolp_mem_cgroup_of(const char *root, const char *cgroup_file) {
    tolp_mem_cgroup_t out;
    auto text = slurp(std::string(root) + cgroup_file);
    if (!text) return out;
    std::optional<Cgroup> cg = memory_cgroup_in(root, *text, &out.path);
    if (!cg || !cgroup_readable(*cg)) return out;
    for (const Link &link : cgroup_links(*cg)) {
        if (link.id.empty()) continue;
        out.ids.push_back(link.id);
        out.limit = std::min(out.limit, link.limit);
    }
    return out;
}

tolp_mem_limit_t tolp_mem_limit_live(const std::vector<tolp_mem_claim_t> &claims) {
    tolp_mem_limit_t limit =
        tolp_mem_limit_probe("", from_rlimit(RLIMIT_AS), from_rlimit(RLIMIT_DATA), claims, run_threads, run_stack_bytes);
    note_if_unchecked(limit);
    return limit;
}

void tolp_mem_limit_threads(int64_t threads, uint64_t stack_bytes) {
    run_threads = threads;
    run_stack_bytes = stack_bytes;
}

std::optional<std::string> tolp_mem_slurp(const std::string &path) { return slurp(path); }

std::vector<std::string> tolp_mem_lines(const std::string &text) { return lines_of(text); }

std::vector<std::string> tolp_mem_words(const std::string &line) { return words_of(line); }

std::optional<uint64_t> tolp_mem_number(const char *s) { return number(s); }

std::optional<uint64_t> tolp_mem_kib_field(const std::optional<std::string> &text, const char *key) {
    return kib_field(text, key);
}
