// The reservations of runs side by side: one record per run in a folder
// all users share, locked by its run while it lives, so that two runs that
// share a limit (a cgroup or its ancestors, or the machine's memory) cannot
// both pass a check that only one of them fits.
#include "tolp_mem_ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "tolp_times.h"

namespace {

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

const std::vector<std::string> kLedgerDirs = {"/dev/shm/tolp-mem", "/tmp/tolp-mem"};
constexpr const char kMagic[] = "tolp-reservation 1";
// A record being made (not yet named) that is older than this was left by
// a run that died making it.
constexpr time_t kUnfinishedAge = 60;

// The process that holds the exclusive flock of each locked file, from
// /proc/locks: "major:minor:inode" -> pid, the pid as this process's
// namespace shows it (a holder in another pid namespace is not listed). So
// a record's run is known by its lock, whatever the record says.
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

// This process's own record, open and locked until the process ends.
struct Own {
    int fd = -1;
    pid_t owner = 0; // a child made by fork has the descriptor, not the record
    std::string path;
    uint64_t need = 0;
} own;

bool own_record_live() { return own.fd >= 0 && own.owner == getpid(); }

void remove_record() {
    if (own_record_live()) unlink(own.path.c_str());
}

// What this process holds: its resident memory.
uint64_t resident(void) {
    return tolp_mem_kib_field(tolp_mem_slurp("/proc/self/status"), "VmRSS").value_or(0);
}

// The record's text: its need and what the run held when it last looked
// first, at a fixed width, so that new figures are written over the old in
// place and a reader never sees them half-written.
std::string record_text(uint64_t need, uint64_t held) {
    tolp_mem_cgroup_t cg = tolp_mem_cgroup_of("", "/proc/self/cgroup");
    char line[96];
    snprintf(line, sizeof line, "%s\nneed %020" PRIu64 "\nheld %020" PRIu64 "\n", kMagic, need, held);
    std::string text = line;
    text += "cgroup " + cg.path + "\nids";
    for (const std::string &id : cg.ids) text += " " + id;
    return text + "\n";
}

struct Record {
    uint64_t need, held;
    std::vector<std::string> ids;
};

std::optional<Record> parse_record(const std::string &text) {
    std::vector<std::string> lines = tolp_mem_lines(text);
    if (lines.size() < 2 || lines[0] != kMagic || lines[1].compare(0, 5, "need ") != 0) return std::nullopt;
    auto need = tolp_mem_number(lines[1].c_str() + 5);
    if (!need) return std::nullopt;
    Record r{*need, 0, {}};
    for (const std::string &line : lines) {
        if (line.compare(0, 4, "ids ") == 0) r.ids = tolp_mem_words(line.substr(4));
        if (line.compare(0, 5, "held ") == 0) r.held = tolp_mem_number(line.c_str() + 5).value_or(0);
    }
    return r;
}

// A folder of records this process may write into: see the header.
bool writable_folder(const std::string &dir) {
    if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777); // the umask took bits off
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    if (st.st_uid == geteuid() && (st.st_mode & 07777) != 01777 && chmod(dir.c_str(), 01777) != 0) return false;
    if (lstat(dir.c_str(), &st) != 0) return false;
    bool others_may_write = (st.st_mode & 022) != 0;
    if (others_may_write && !(st.st_mode & S_ISVTX)) return false;
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

// 128 random bits in hex: a name no other run can have, in any namespace.
std::optional<std::string> random_name() {
    unsigned char bits[16];
    size_t got = 0;
    while (got < sizeof bits) {
        ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    char hex[33];
    for (size_t i = 0; i < sizeof bits; i++) snprintf(hex + 2 * i, 3, "%02x", bits[i]);
    return std::string(hex);
}

bool write_all_at(int fd, const std::string &text) {
    return pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
           ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

// Makes this process's record in `dir`: written and locked under a name
// of its own first ("new-"), then given its record's name ("run-"), so that
// no reader ever sees it unlocked or half-written.
bool make_record(const std::string &dir, uint64_t need) {
    auto name = random_name();
    if (!name) return false;
    std::string made = dir + "/new-" + *name, path = dir + "/run-" + *name;
    int fd = open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    // Readable by every user whatever the umask: their runs count it.
    bool ok = fchmod(fd, 0644) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
              write_all_at(fd, record_text(need, resident())) &&
              rename(made.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(made.c_str());
        close(fd);
        return false;
    }
    if (own.fd >= 0) close(own.fd); // a parent's, inherited through fork
    bool first = own.path.empty();
    own = {fd, getpid(), path, need};
    if (first) atexit(remove_record);
    return true;
}

// The lock file of folder `dir`, made (with the folder) where missing;
// never through a link another user may have put in the folder's place.
int open_lock(const std::string &dir) {
    if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777); // the umask took bits off
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return -1;
    int fd = openat(dirfd, "lock", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        // O_CREAT only for a new file: opening another user's with it
        // fails in a sticky folder where fs.protected_regular is set.
        fd = openat(dirfd, "lock", O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) fchmod(fd, 0644);
        if (fd < 0 && errno == EEXIST) fd = openat(dirfd, "lock", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    close(dirfd);
    return fd;
}

// The locks that make a check and its record one step for every run: that
// of every folder where one can be had, always in the same order, so that
// any two runs that share a folder share its lock, whichever folder their
// records go to. All of them or none (returned empty): the wait for them
// all is at most 3 s.
std::vector<int> lock_ledger(const std::vector<std::string> &dirs) {
    std::vector<int> fds;
    // The wait is the driver's, not the phase's it falls in.
    tolp_times_pause();
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 3;
    bool all = true;
    for (const std::string &dir : dirs) {
        int fd = open_lock(dir);
        if (fd < 0) continue;
        fds.push_back(fd);
        for (;;) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((errno != EWOULDBLOCK && errno != EINTR) || now.tv_sec > until.tv_sec ||
                (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) {
                all = false; // held by another for too long: the caller goes on without
                break;
            }
            struct timespec pause = {0, 10000000};
            nanosleep(&pause, nullptr);
        }
        if (!all) break;
    }
    tolp_times_resume();
    if (!all || fds.empty()) {
        for (int fd : fds) close(fd);
        fds.clear();
    }
    return fds;
}

std::atomic<bool> unreserved_noted{false};

void note_unreserved() {
    if (unreserved_noted.exchange(true)) return;
    fprintf(stderr, "tolp: no reservation record could be written; this run is not reserved against other runs "
                    "that share its memory limits\n");
}

} // namespace

std::vector<tolp_mem_claim_t> tolp_mem_ledger_claims(const std::vector<std::string> &dirs, bool clean) {
    std::vector<tolp_mem_claim_t> claims;
    struct stat mine;
    bool have_own = own_record_live() && fstat(own.fd, &mine) == 0;
    std::optional<std::map<std::string, std::string>> holders;
    for (const std::string &dir : dirs) {
        int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (dirfd < 0) continue;
        DIR *d = fdopendir(dirfd);
        if (!d) {
            close(dirfd);
            continue;
        }
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            bool named = name.compare(0, 4, "run-") == 0, unfinished = name.compare(0, 4, "new-") == 0;
            if (!named && !unfinished) continue;
            int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat st;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                (have_own && st.st_dev == mine.st_dev && st.st_ino == mine.st_ino)) {
                close(fd); // this process's own
                continue;
            }
            // Nobody holds it: a dead run's (or, unnamed and young, one
            // being made). The shared lock taken here keeps any other from
            // holding it while it is removed.
            if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
                if (clean && (named || time(nullptr) - st.st_mtime > kUnfinishedAge)) unlinkat(dirfd, name.c_str(), 0);
                close(fd);
                continue;
            }
            char text[4096];
            ssize_t got = named ? pread(fd, text, sizeof text - 1, 0) : 0;
            close(fd);
            if (got <= 0) continue;
            auto record = parse_record(std::string(text, static_cast<size_t>(got)));
            if (!record) continue;
            // What the run held when it last looked, as it says: a claim
            // can only shrink by it, so a false figure blocks no other run.
            tolp_mem_claim_t claim{sat_sub(record->need, record->held), record->ids};
            // The run as the kernel shows it, where this namespace shows
            // the process that holds the lock: what it holds, its cgroups.
            if (!holders) holders = flock_holders();
            auto holder = holders->find(lock_key(st));
            if (holder != holders->end() && holder->second != "0") {
                const std::string proc = "/proc/" + holder->second;
                auto held = tolp_mem_kib_field(tolp_mem_slurp(proc + "/status"), "VmRSS");
                if (held) claim.bytes = sat_sub(record->need, *held);
                tolp_mem_cgroup_t cg = tolp_mem_cgroup_of("", (proc + "/cgroup").c_str());
                if (!cg.ids.empty()) {
                    claim.cgroups = cg.ids;
                    claim.cap = cg.limit;
                }
            }
            claims.push_back(claim);
        }
        closedir(d);
    }
    return claims;
}

bool tolp_mem_ledger_record(const std::vector<std::string> &dirs, uint64_t need) {
    if (own_record_live()) {
        std::string text = record_text(need, resident());
        if (!write_all_at(own.fd, text)) return false;
        own.need = need;
        return true;
    }
    for (const std::string &dir : dirs)
        if (writable_folder(dir) && make_record(dir, need)) return true;
    return false;
}

tolp_mem_limit_t tolp_mem_limit_of_process(void) {
    // What this run holds now, for runs that cannot see it in /proc (in
    // another pid namespace).
    if (own_record_live()) write_all_at(own.fd, record_text(own.need, resident()));
    return tolp_mem_limit_live(tolp_mem_ledger_claims(kLedgerDirs, false));
}

tolp_mem_limit_t tolp_mem_limit_reserve(uint64_t need) {
    std::vector<int> locks = lock_ledger(kLedgerDirs);
    const bool locked = !locks.empty();
    // Records of dead runs are removed only under the lock: no run is then
    // naming its own.
    tolp_mem_limit_t limit = tolp_mem_limit_live(tolp_mem_ledger_claims(kLedgerDirs, locked));
    // What the process holds is in its need already.
    auto fits = [need](const tolp_mem_limit_t &l) { return need - std::min(need, l.held) <= l.bytes; };
    if (fits(limit)) {
        const bool had = own_record_live();
        const uint64_t before = own.need;
        if (!tolp_mem_ledger_record(kLedgerDirs, need)) {
            note_unreserved();
        } else if (!locked) {
            // Without the lock another run may have recorded its need at
            // the same time: read again with ours in place, and take it
            // back if the two do not both fit.
            limit = tolp_mem_limit_live(tolp_mem_ledger_claims(kLedgerDirs, false));
            if (!fits(limit)) {
                if (had) {
                    tolp_mem_ledger_record(kLedgerDirs, before);
                } else {
                    unlink(own.path.c_str());
                    close(own.fd);
                    own.fd = -1;
                }
            }
        }
    }
    for (int fd : locks) close(fd);
    return limit;
}

std::string tolp_mem_reserved_note(const tolp_mem_limit_t &limit, uint64_t need) {
    if (limit.runs == 0 || need > limit.bytes + std::min(limit.reserved, UINT64_MAX - limit.bytes)) return "";
    char text[128];
    snprintf(text, sizeof text, ", of which %" PRIu64 " bytes are reserved by %" PRIu32 " other run%s",
             limit.reserved, limit.runs, limit.runs == 1 ? "" : "s");
    return text;
}
