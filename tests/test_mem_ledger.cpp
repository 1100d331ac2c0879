// The reservations of runs side by side: records that count while their
// run lives, and whole runs beside another run's reservation, where the
// machine gives a writable memory cgroup.
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tolp_mem_ledger.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// A child process that does `work` at once, tells the parent whether it
// went as meant, and then lives on, holding what it made, until release().
class HeldChild {
public:
    template <typename Work> explicit HeldChild(Work work) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(done_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(done_[1]); // else the read below never sees the end
            char ok = work() ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(done_[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done_[0]);
        char ok = 0;
        ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~HeldChild() { release(); }
    HeldChild(const HeldChild &) = delete;
    HeldChild &operator=(const HeldChild &) = delete;
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // Lets the child end and waits for it; true once it has been reaped.
    bool release() {
        if (pid_ <= 0) return false;
        close(done_[1]);
        bool reaped = waitpid(pid_, nullptr, 0) == pid_;
        pid_ = -1;
        return reaped;
    }

private:
    pid_t pid_ = -1;
    int done_[2] = {-1, -1};
    bool ok_ = false;
};

// The records of folder `dir`, by name.
std::vector<std::string> records_in(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().compare(0, 4, "run-") == 0) names.push_back(e.path().filename().string());
    return names;
}

// A process that holds `path` locked, as a run holds its record, until it
// is released.
HeldChild holding(const std::string &path) {
    return HeldChild([path] {
        int fd = open(path.c_str(), O_RDONLY);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    });
}

// A reservation counts for other runs while its process lives, less what
// that process holds, in the cgroups the kernel shows that process in;
// once it has ended it counts nothing and is cleaned. Records that are not
// a run's (another's garbage, a dead run's, one still being made) count
// nothing, and only the dead run's is removed.
TEST(MemLedger, AReservationCountsWhileItsRunLives) {
    TempDir dir;
    const std::vector<std::string> dirs = {dir.path()};
    constexpr uint64_t kNeed = uint64_t{1} << 40;
    // Recorded twice: the second need is written over the first.
    HeldChild child(
        [&] { return tolp_mem_ledger_record(dirs, kNeed / 2) && tolp_mem_ledger_record(dirs, kNeed); });
    ASSERT_TRUE(child.ok());
    std::vector<std::string> child_records = records_in(dir.path());
    ASSERT_EQ(child_records.size(), 1u);
    EXPECT_TRUE(testing::internal::RE::FullMatch(child_records[0], "run-[0-9a-f]{32}")) << child_records[0];
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/" + child_records[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u); // every user's runs read it

    const std::string valid = read_file(dir.path() + "/" + child_records[0]);
    dir.write("run-dead", valid);           // a run killed: nobody holds it
    dir.write("new-young", "");             // one being made
    dir.write("run-garbage", "1 99999999\n"); // not a record, held by a live process
    HeldChild garbage = holding(dir.path() + "/run-garbage");
    ASSERT_TRUE(garbage.ok());

    std::vector<tolp_mem_claim_t> claims = tolp_mem_ledger_claims(dirs, true);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_LT(claims[0].bytes, kNeed); // its resident memory is taken off
    EXPECT_GT(claims[0].bytes, kNeed - 1024 * kMiB);
    EXPECT_EQ(claims[0].cgroups, tolp_mem_cgroup_of("", "/proc/self/cgroup").ids);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/run-dead"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/new-young"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/run-garbage"));

    // A record of this process's own does not count against it.
    HeldChild own([&] { return tolp_mem_ledger_record(dirs, kNeed) && tolp_mem_ledger_claims(dirs, false).size() == 1; });
    EXPECT_TRUE(own.ok());
    ASSERT_TRUE(own.release());

    // The later child holds the earlier one's pipe: released first.
    ASSERT_TRUE(garbage.release());
    ASSERT_TRUE(child.release());
    EXPECT_TRUE(tolp_mem_ledger_claims(dirs, true).empty());
    EXPECT_TRUE(records_in(dir.path()).empty());
}

// A record goes only into a folder that no other user can empty: made
// with mode 1777 where missing, and set so where it is this user's;
// another user's folder, a link or a file is passed over for the next,
// and with no folder left nothing is recorded.
TEST(MemLedger, ARecordGoesWhereNoOtherUserCanRemoveIt) {
    const bool root = geteuid() == 0;
    const struct {
        const char *name;
        const char *make; // shell commands that prepare "$1", the first folder
        bool needs_root;
        int into; // 0: the first folder, 1: the second, -1: none
        const char *second = "";
    } cases[] = {
        {"missing: made", "", false, 0},
        {"this user's with mode 0700: opened up", "mkdir -m 0700 \"$1\"", false, 0},
        {"another user's, sticky", "mkdir -m 1777 \"$1\" && chown 65534 \"$1\"", true, 1},
        {"another user's, open to all", "mkdir -m 0777 \"$1\" && chown 65534 \"$1\"", true, 1},
        {"a link to a folder", "mkdir -m 1777 \"$1.real\" && ln -s \"$1.real\" \"$1\"", false, 1},
        {"a file", "touch \"$1\"", false, 1},
        {"a file, and the second another user's", "touch \"$1\"", true, -1,
         "mkdir -m 0755 \"$2\" && chown 65534 \"$2\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        TempDir base;
        const std::vector<std::string> dirs = {base.path() + "/first", base.path() + "/second"};
        std::string script = std::string(c.make) + (c.make[0] && c.second[0] ? " && " : "") + c.second;
        if (!script.empty()) {
            ASSERT_EQ(run_program("/bin/sh", {"-c", script, "sh", dirs[0], dirs[1]}).status, 0) << script;
        }
        HeldChild child([&] { return tolp_mem_ledger_record(dirs, 1000); });
        EXPECT_EQ(child.ok(), c.into >= 0);
        for (int i = 0; i < 2; i++) {
            std::error_code ec;
            bool is_dir = std::filesystem::is_directory(std::filesystem::symlink_status(dirs[i], ec));
            EXPECT_EQ(is_dir ? records_in(dirs[i]).size() : 0u, i == c.into ? 1u : 0u) << dirs[i];
            struct stat st;
            if (i == c.into) {
                ASSERT_EQ(lstat(dirs[i].c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 01777u);
            }
        }
    }
    if (!root) GTEST_SKIP() << "the cases of another user's folder need root (chown)";
}

// The need in this process's own record, found through its descriptors; 0
// when it has none.
uint64_t own_recorded_need() {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.find("/tolp-mem/run-") == std::string::npos) continue;
        std::string text = read_file(target);
        size_t at = text.find("\nneed ");
        return at == std::string::npos ? 0 : std::stoull(text.substr(at + 6));
    }
    return 0;
}

// Called again, the reservation grows to a larger need where that fits and
// stays as it was where it does not; the limit returned says which.
TEST(MemLedger, AReservationGrowsOnlyWhereTheLargerNeedFits) {
    ChildCgroup cg(1024 * kMiB);
    if (cg.dir().empty()) GTEST_SKIP() << "no writable memory cgroup on this machine: " << cg.why_not();
    HeldChild run([&] {
        std::ofstream(cg.dir() + "/cgroup.procs") << getpid() << "\n";
        auto fits = [](const tolp_mem_limit_t &l, uint64_t need) { return need <= l.bytes + l.held; };
        bool first = fits(tolp_mem_limit_reserve(100 * kMiB), 100 * kMiB) && own_recorded_need() == 100 * kMiB;
        bool too_much = !fits(tolp_mem_limit_reserve(4096 * kMiB), 4096 * kMiB) && own_recorded_need() == 100 * kMiB;
        bool grown = fits(tolp_mem_limit_reserve(300 * kMiB), 300 * kMiB) && own_recorded_need() == 300 * kMiB;
        return first && too_much && grown;
    });
    EXPECT_TRUE(run.ok());
}

// What other runs have reserved, as a process that joins `cgroup` sees it;
// with `until_some`, looked at again for up to 60 s until it is not 0.
uint64_t reserved_seen_in(const std::string &cgroup, bool until_some) {
    int out[2];
    if (pipe(out) != 0) return 0;
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::ofstream(cgroup + "/cgroup.procs") << getpid() << "\n";
        uint64_t seen = 0;
        for (int tries = 0; tries < 600; tries++) {
            seen = tolp_mem_limit_of_process().reserved;
            if (seen != 0 || !until_some) break;
            usleep(100000);
        }
        (void)!write(out[1], &seen, sizeof seen);
        _exit(0);
    }
    close(out[1]);
    uint64_t seen = 0;
    if (child < 0 || read(out[0], &seen, sizeof seen) != sizeof seen) seen = 0;
    close(out[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return seen;
}

// The driver's start-up check leaves its reservation for as long as the run
// lives: here a run that waits on a FIFO for its input.
TEST(MemLedger, ARunReservesItsNeedUntilItEnds) {
    ChildCgroup cg(4096 * kMiB);
    if (cg.dir().empty()) GTEST_SKIP() << "no writable memory cgroup on this machine: " << cg.why_not();
    RunInput in;
    const std::string fifo = in.dir.path() + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        std::ofstream(cg.dir() + "/cgroup.procs") << getpid() << "\n";
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string path = tolp_path();
        std::vector<std::string> args = {path, fifo, "1", in.digest, "-1", "-1", "6"};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    uint64_t while_it_runs = reserved_seen_in(cg.dir(), true);
    kill(run, SIGKILL);
    waitpid(run, nullptr, 0);
    // Level 6's compression is still to come: more than 10 MiB not yet held.
    EXPECT_GT(while_it_runs, 10 * kMiB);
    EXPECT_LT(while_it_runs, 4096 * kMiB);
    EXPECT_EQ(reserved_seen_in(cg.dir(), false), 0u);
}

// Two runs in one cgroup: while one holds a reservation that leaves too
// little, the other is refused at start-up; once the first has ended, the
// same run passes.
TEST(MemLedger, ARunBesideAnotherRunsReservationIsRefused) {
    constexpr uint64_t kLimit = 2048 * kMiB;
    ChildCgroup cg(kLimit);
    if (cg.dir().empty()) GTEST_SKIP() << "no writable memory cgroup on this machine: " << cg.why_not();
    RunInput in;
    const std::string enter = "echo $$ > '" + cg.dir() + "/cgroup.procs' && exec \"$0\" \"$@\"";

    HeldChild holder([&] {
        std::ofstream(cg.dir() + "/cgroup.procs") << getpid() << "\n";
        constexpr uint64_t kNeed = kLimit - 64 * kMiB;
        tolp_mem_limit_t got = tolp_mem_limit_reserve(kNeed);
        return got.bytes >= kNeed && std::string(got.source) == "memory cgroup limit";
    });
    EXPECT_TRUE(holder.ok());

    RunResult beside = run_in_shell(enter, in.args(), 120);
    EXPECT_EQ(beside.signal, 0);
    EXPECT_EQ(beside.status, 1);
    EXPECT_EQ(beside.out, "TOLP XZ driver: input=" + in.path + " insize=1\n");
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        beside.err, "Error: input size 1 MiB needs [0-9]+ bytes of memory, but this process may use [0-9]+ "
                    "bytes \\(memory cgroup limit\\), of which [0-9]+ bytes are reserved by 1 other run\n"))
        << beside.err;

    ASSERT_TRUE(holder.release());
    RunResult after = run_in_shell(enter, in.args(), 120);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.err, "");
}

} // namespace
