// The reservations that keep two runs started at once in one cgroup from
// both taking what only one of them can have: one record per run, locked by
// its run while it lives.
#include "tolp_mem_ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolp_mem_limit.h"

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The process that holds the exclusive flock of each locked file, from
// /proc/locks: "major:minor:inode" -> pid, the pid as this process's
// namespace shows it. So a record's run is known by its lock, whatever the
// record says and whatever an emulator shows in /proc/self.
std::map<std::string, std::string> flock_holders() {
    std::map<std::string, std::string> holders;
    auto locks = tolp_mem_slurp("/proc/locks");
    if (!locks) return holders;
    for (const std::string &line : tolp_mem_lines(*locks)) {
        // "1: FLOCK  ADVISORY  WRITE 12345 00:1a:6789 0 EOF"; waiters have "->".
        std::vector<std::string> w = tolp_mem_words(line);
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
        std::vector<std::string> w = tolp_mem_words(text);
        auto need = w.size() >= 2 ? tolp_mem_number(w[1].c_str()) : std::nullopt;
        if (!need) continue;
        // What the run holds, when /proc shows the process that holds the
        // record's lock; else all its need is counted.
        if (!holders) holders = flock_holders();
        auto holder = holders->find(lock_key(st));
        std::optional<uint64_t> held;
        if (holder != holders->end() && holder->second != "0")
            held = tolp_mem_kib_field(tolp_mem_slurp("/proc/" + holder->second + "/status"), "VmRSS");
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
    std::string key = tolp_mem_cgroup_key();
    uint64_t reserved = 0;
    if (!dir.empty()) {
        int lock = lock_records(dir, LOCK_SH);
        reserved = tolp_mem_reserved_in(dir.c_str(), key.c_str(), false);
        if (lock >= 0) close(lock);
    }
    return tolp_mem_limit_live(reserved);
}

tolp_mem_limit_t tolp_mem_limit_reserve(uint64_t need) {
    std::string dir = reservations_dir();
    std::string key = tolp_mem_cgroup_key();
    int lock = dir.empty() ? -1 : lock_records(dir, LOCK_EX);
    // Stale records are removed only under the lock: no run can be making
    // its own then.
    uint64_t reserved = dir.empty() ? 0 : tolp_mem_reserved_in(dir.c_str(), key.c_str(), lock >= 0);
    tolp_mem_limit_t limit = tolp_mem_limit_live(reserved);
    if (!dir.empty() && need <= limit.bytes) tolp_mem_record_in(dir.c_str(), key.c_str(), need);
    if (lock >= 0) close(lock);
    return limit;
}
