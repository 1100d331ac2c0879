// The reservations of runs side by side: records that count while their
// run lives, and whole runs beside another run's reservation, where the
// machine gives a writable memory cgroup.
#include <fcntl.h>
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

// A reservation counts for other runs while its process lives, less what
// that process holds; once it has ended it counts nothing and is cleaned.
TEST(MemLedger, AReservationCountsWhileItsRunLives) {
    TempDir dir;
    constexpr uint64_t kNeed = uint64_t{1} << 40;
    HeldChild child([&] { return tolp_mem_record_in(dir.path().c_str(), "k", kNeed); });
    ASSERT_TRUE(child.ok());
    const pid_t child_pid = child.pid();

    // What a run killed in another cgroup left: nobody holds it.
    dir.write("run-other-1", "1 1000\n");
    uint64_t live = tolp_mem_reserved_in(dir.path().c_str(), "k", true);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/run-other-1"));
    EXPECT_LT(live, kNeed); // its resident memory is taken off
    EXPECT_GT(live, kNeed - 1024 * kMiB);
    EXPECT_EQ(tolp_mem_reserved_in(dir.path().c_str(), "another cgroup", true), 0u);
    // A record of this process's own does not count against it.
    ASSERT_TRUE(tolp_mem_record_in(dir.path().c_str(), "k", kNeed));
    EXPECT_EQ(tolp_mem_reserved_in(dir.path().c_str(), "k", true), live);

    ASSERT_TRUE(child.release());
    EXPECT_EQ(tolp_mem_reserved_in(dir.path().c_str(), "k", true), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/run-k-" + std::to_string(child_pid)));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/run-k-" + std::to_string(getpid())));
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
                    "bytes \\(memory cgroup limit\\)\n"))
        << beside.err;

    ASSERT_TRUE(holder.release());
    RunResult after = run_in_shell(enter, in.args(), 120);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.err, "");
}

} // namespace
