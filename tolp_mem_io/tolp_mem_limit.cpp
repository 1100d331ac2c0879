// The memory this process can really get, from /proc, the memory cgroup and
// the resource limits, and the reservations that keep two runs started at
// once in one cgroup from both taking what only one of them can have.
#include "tolp_mem_limit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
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

// The process's memory cgroup: the line of proc/self/cgroup whose
// controllers include "memory" (v1), else its v2 line "0::path". Only one
// hierarchy can hold the memory controller.
std::optional<Cgroup> memory_cgroup(const std::string &root) {
    auto cgroups = slurp(root + "/proc/self/cgroup");
    auto mountinfo = slurp(root + "/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return std::nullopt;
    std::optional<std::string> v1, v2;
    for (const std::string &line : lines_of(*cgroups)) {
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
    if (v1) return locate(root, *mountinfo, *v1, true);
    if (v2) return locate(root, *mountinfo, *v2, false);
    return std::nullopt;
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

// The tightest limit less usage less reclaimable page cache over the
// cgroup's folder and its ancestors up to the mount.
std::optional<uint64_t> cgroup_headroom(const Cgroup &cg) {
    const char *limit_file = cg.v1 ? "memory.limit_in_bytes" : "memory.max";
    const char *usage_file = cg.v1 ? "memory.usage_in_bytes" : "memory.current";
    const char *cache_key = cg.v1 ? "total_inactive_file" : "inactive_file";
    std::string dir = cg.dir;
    std::optional<uint64_t> best;
    for (;;) {
        auto limit = number_file(dir + "/" + limit_file);
        // v2 writes "max" for no limit; v1 a page count near 2^63.
        bool unlimited = !limit || (cg.v1 && *limit >= (uint64_t{1} << 62));
        if (!unlimited) {
            auto used = number_file(dir + "/" + usage_file);
            auto stat = slurp(dir + "/memory.stat");
            auto cache = stat ? field(*stat, cache_key) : std::nullopt;
            uint64_t in_use = sat_sub(used ? *used : 0, cache ? *cache : 0);
            uint64_t room = sat_sub(*limit, in_use);
            if (!best || room < *best) best = room;
        }
        if (dir.size() <= cg.top.size()) break;
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash < cg.top.size()) break;
        dir.resize(slash); // the parent cgroup
    }
    return best;
}

struct Candidate {
    std::optional<uint64_t> bytes;
    const char *source;
    std::optional<uint64_t> held;
    bool shared; // other runs' reservations come off it
};

uint64_t from_rlimit(int resource) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return rl.rlim_cur;
}

// The process that holds the exclusive flock of each locked file, from
// /proc/locks: "major:minor:inode" -> pid, the pid as this process's
// namespace shows it. So a record's run is known by its lock, whatever the
// record says and whatever an emulator shows in /proc/self.
std::map<std::string, std::string> flock_holders() {
    std::map<std::string, std::string> holders;
    auto locks = slurp("/proc/locks");
    if (!locks) return holders;
    for (const std::string &line : lines_of(*locks)) {
        // "1: FLOCK  ADVISORY  WRITE 12345 00:1a:6789 0 EOF"; waiters have "->".
        std::vector<std::string> w = words_of(line);
        if (w.size() >= 6 && w[1] == "FLOCK" && w[3] == "WRITE") holders[w[5]] = w[4];
    }
    return holders;
}

std::string lock_key(const struct stat &st) {
    char key[64];
    snprintf(key, sizeof key, "%02x:%02x:%" PRIu64, major(st.st_dev), minor(st.st_dev),
             static_cast<uint64_t>(st.st_ino));
    return key;
}

// The name of a record of a run in cgroup `key`.
std::string record_prefix(const std::string &key) { return "run-" + key + "-"; }

std::atomic<bool> noted{false};

void note_if_unchecked(const tolp_mem_limit_t &limit) {
    if (!limit.cgroup_hidden || noted.exchange(true)) return;
    fprintf(stderr, "tolp: no memory cgroup could be read; this run is not checked against a container's memory "
                    "limit\n");
}

// This process's own record, open and locked until the process ends.
int record_fd = -1;
pid_t record_owner = 0; // a child made by fork has the descriptor, not the record
char record_path[4096];

void remove_record() {
    if (record_fd >= 0 && record_owner == getpid()) unlink(record_path);
}

// The user's private folder for reservation records: made with mode 0700
// and taken only if it is a folder of this user that nobody else can
// write, so no other user can plant or remove a record.
std::string reservations_dir() {
    for (const char *base : {"/dev/shm", "/tmp"}) {
        std::string dir = std::string(base) + "/tolp-mem-" + std::to_string(geteuid());
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) continue;
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 077) != 0)
            continue;
        return dir;
    }
    return "";
}

// The key of the process's memory cgroup: its folder's device and inode,
// the same whichever mount or namespace it is seen through.
std::string cgroup_key(const std::optional<Cgroup> &cg) {
    struct stat st;
    if (!cg || stat(cg->dir.c_str(), &st) != 0) return "none";
    char key[64];
    snprintf(key, sizeof key, "%" PRIx64 "-%" PRIx64, static_cast<uint64_t>(st.st_dev),
             static_cast<uint64_t>(st.st_ino));
    return key;
}

// Takes the lock of the folder's records (one for every cgroup: each run
// holds it for one probe only); waits up to 3 s for a run that holds it,
// then goes on without it.
int lock_records(const std::string &dir, int how) {
    int fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    for (int tries = 0; tries < 300; tries++) {
        if (flock(fd, how | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        struct timespec pause = {0, 10000000};
        nanosleep(&pause, nullptr);
    }
    close(fd);
    return -1;
}

} // namespace

tolp_mem_limit_t tolp_mem_limit_probe(const char *root, uint64_t as_limit, uint64_t data_limit,
                                      uint64_t reserved) {
    std::string r = root;
    auto meminfo = slurp(r + "/proc/meminfo");
    auto status = slurp(r + "/proc/self/status");
    auto rss = kib_field(status, "VmRSS");
    std::optional<Cgroup> cg = memory_cgroup(r);
    bool cgroup_read = cg && cgroup_readable(*cg);
    bool hidden = !cgroup_read && memory_controller_may_exist(r);

    auto rlimit_room = [&](uint64_t limit, const char *key) -> Candidate {
        if (limit == UINT64_MAX) return {std::nullopt, nullptr, std::nullopt, false};
        auto used = kib_field(status, key);
        return {sat_sub(limit, used ? *used : 0), nullptr, used, false};
    };
    Candidate as = rlimit_room(as_limit, "VmSize");
    as.source = "address-space limit";
    Candidate data = rlimit_room(data_limit, "VmData");
    data.source = "data-size limit";
    const Candidate candidates[] = {
        {kib_field(meminfo, "MemAvailable"), "available memory", rss, true},
        {cgroup_read ? cgroup_headroom(*cg) : std::nullopt, "memory cgroup limit", rss, true},
        as,
        data,
    };

    tolp_mem_limit_t best{0, nullptr};
    for (const Candidate &c : candidates) {
        if (!c.bytes) continue;
        uint64_t bytes = c.shared ? sat_sub(*c.bytes, reserved) : *c.bytes;
        if (!best.source || bytes < best.bytes)
            best = {bytes, c.source, c.held ? *c.held : 0, c.shared ? reserved : 0};
    }
    if (!best.source) {
        long pages = sysconf(_SC_PHYS_PAGES);
        long page_size = sysconf(_SC_PAGESIZE);
        uint64_t phys = pages > 0 && page_size > 0
                            ? sat_mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size))
                            : UINT64_MAX;
        best = {sat_sub(phys, reserved), "physical memory", rss ? *rss : 0, reserved};
    }
    best.cgroup_hidden = hidden;
    return best;
}

uint64_t tolp_mem_reserved_in(const char *dir, const char *key, bool clean) {
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    DIR *d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return 0;
    }
    const std::string prefix = record_prefix(key);
    struct stat own;
    bool have_own = record_fd >= 0 && record_owner == getpid() && fstat(record_fd, &own) == 0;
    uint64_t sum = 0;
    std::optional<std::map<std::string, std::string>> holders;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, 4, "run-") != 0) continue;
        int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || (have_own && st.st_dev == own.st_dev && st.st_ino == own.st_ino)) {
            close(fd); // this process's own
            continue;
        }
        // A record nobody holds locked is a dead run's, whichever its cgroup.
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            if (clean) unlinkat(dirfd, name.c_str(), 0);
            close(fd);
            continue;
        }
        if (name.compare(0, prefix.size(), prefix) != 0) {
            close(fd);
            continue;
        }
        char text[128] = "";
        ssize_t got = pread(fd, text, sizeof text - 1, 0);
        close(fd);
        if (got <= 0) continue;
        text[got] = '\0';
        std::vector<std::string> w = words_of(text);
        auto need = w.size() >= 2 ? number(w[1].c_str()) : std::nullopt;
        if (!need) continue;
        // What the run holds, when /proc shows the process that holds the
        // record's lock; else all its need is counted.
        if (!holders) holders = flock_holders();
        auto holder = holders->find(lock_key(st));
        std::optional<uint64_t> held;
        if (holder != holders->end() && holder->second != "0")
            held = kib_field(slurp("/proc/" + holder->second + "/status"), "VmRSS");
        sum = sat_add(sum, sat_sub(*need, held ? *held : 0));
    }
    closedir(d);
    return sum;
}

bool tolp_mem_record_in(const char *dir, const char *key, uint64_t need) {
    char text[96];
    // The pid is for a reader; the lock tells which process holds it.
    int len = snprintf(text, sizeof text, "%d %" PRIu64 "\n", static_cast<int>(getpid()), need);
    if (record_fd >= 0 && record_owner != getpid()) {
        close(record_fd);
        record_fd = -1;
    }
    if (record_fd < 0) {
        std::string path = std::string(dir) + "/" + record_prefix(key) + std::to_string(getpid());
        if (path.size() >= sizeof record_path) return false;
        for (int tries = 0; tries < 2 && record_fd < 0; tries++) {
            record_fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            // A dead run of the same pid left it.
            if (record_fd < 0 && errno == EEXIST) unlink(path.c_str());
        }
        if (record_fd < 0) return false;
        if (flock(record_fd, LOCK_EX | LOCK_NB) != 0) {
            close(record_fd);
            record_fd = -1;
            unlink(path.c_str());
            return false;
        }
        record_owner = getpid();
        if (!record_path[0]) atexit(remove_record);
        snprintf(record_path, sizeof record_path, "%s", path.c_str());
    }
    return ftruncate(record_fd, 0) == 0 && pwrite(record_fd, text, static_cast<size_t>(len), 0) == len;
}

tolp_mem_limit_t tolp_mem_limit_of_process(void) {
    std::string dir = reservations_dir();
    std::string key = cgroup_key(memory_cgroup(""));
    uint64_t reserved = 0;
    if (!dir.empty()) {
        int lock = lock_records(dir, LOCK_SH);
        reserved = tolp_mem_reserved_in(dir.c_str(), key.c_str(), false);
        if (lock >= 0) close(lock);
    }
    tolp_mem_limit_t limit = tolp_mem_limit_probe("", from_rlimit(RLIMIT_AS), from_rlimit(RLIMIT_DATA), reserved);
    note_if_unchecked(limit);
    return limit;
}

tolp_mem_limit_t tolp_mem_limit_reserve(uint64_t need) {
    std::string dir = reservations_dir();
    std::string key = cgroup_key(memory_cgroup(""));
    int lock = dir.empty() ? -1 : lock_records(dir, LOCK_EX);
    // Stale records are removed only under the lock: no run can be making
    // its own then.
    uint64_t reserved = dir.empty() ? 0 : tolp_mem_reserved_in(dir.c_str(), key.c_str(), lock >= 0);
    tolp_mem_limit_t limit = tolp_mem_limit_probe("", from_rlimit(RLIMIT_AS), from_rlimit(RLIMIT_DATA), reserved);
    if (!dir.empty() && need <= limit.bytes) tolp_mem_record_in(dir.c_str(), key.c_str(), need);
    if (lock >= 0) close(lock);
    note_if_unchecked(limit);
    return limit;
}
