// Whole runs in the environments harnesses really use: output to a full
// device, input through a pipe or a FIFO, a memory cgroup with a small limit,
// address-space and data-size limits, an endless input. Each must end as a
// harness can trust: the same output as a plain run, or one clear line and
// status 1, never a silent success or a kill by the kernel.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Everything after the banner line.
std::string after_banner(const std::string &out) { return out.substr(out.find('\n') + 1); }

bool full_match(const std::string &text, const std::string &regex) {
    return testing::internal::RE::FullMatch(text, regex);
}

struct Fixture {
    TempDir dir;
    std::string input, digest;
    Fixture() {
        // Incompressible, so that its .xz is larger than a pipe's buffer
        // and a reader that stops at the first short read gets only a part.
        std::string raw = random_bytes(400 * 1024, 5);
        input = dir.write("in.xz", xz_reference(raw, 0));
        digest = sha512_hex(raw);
    }
    std::vector<std::string> args(const std::string &path, const std::string &size = "1",
                                  const std::vector<std::string> &levels = {"0"}) const {
        std::vector<std::string> a = {path, size, digest, "-1", "-1"};
        a.insert(a.end(), levels.begin(), levels.end());
        return a;
    }
};

TEST(Environments, LostOutputNeverPasses) {
    Fixture f;
    RunResult plain = run_tolp(f.args(f.input));
    ASSERT_EQ(plain.status, 0) << plain.err;

    RunResult out_full = run_in_shell("exec \"$0\" \"$@\" > /dev/full", f.args(f.input));
    EXPECT_EQ(out_full.signal, 0);
    EXPECT_EQ(out_full.status, 1);
    EXPECT_EQ(out_full.err, "tolp: write error on standard output: No space left on device\n");

    RunResult err_full = run_in_shell("exec \"$0\" \"$@\" 2> /dev/full", f.args(f.input));
    EXPECT_EQ(err_full.signal, 0);
    EXPECT_EQ(err_full.status, 1);
    // Nothing can be said, and the run ends at the first flush after its
    // first line there: the level's thread lines, so the report is whole.
    // Where the environment hides the memory cgroup, the note at start-up
    // is that line, and the load's first line ends the report.
    std::string report = plain.out;
    if (cgroup_hidden_here()) {
        size_t first = report.find("Compressed size: ");
        ASSERT_NE(first, std::string::npos) << report;
        report.resize(report.find('\n', first) + 1);
    }
    EXPECT_EQ(err_full.out, report);

    // A reader that goes away: the usual signal, as for any program (the
    // reader has long exited by the first flush, after the load).
    RunResult closed = run_in_shell("{ \"$0\" \"$@\"; echo \"status $?\" >&2; } | true", f.args(f.input));
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.err, "status 141\n");
}

// Pipes and FIFOs hand out what they hold, a little at a time; the input is
// read to its end all the same, and the run equals the run from the file.
TEST(Environments, InputThroughAPipeOrAFifo) {
    Fixture f;
    RunResult plain = run_tolp(f.args(f.input));
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::string fifo = f.dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);

    struct Way {
        const char *name;
        std::string shell, path;
    } ways[] = {
        {"pipe", "cat '" + f.input + "' | exec \"$0\" \"$@\"", "/dev/stdin"},
        {"fifo", "cat '" + f.input + "' > '" + fifo + "' & exec \"$0\" \"$@\"", fifo},
    };
    for (const Way &w : ways) {
        SCOPED_TRACE(w.name);
        RunResult r = run_in_shell(w.shell, f.args(w.path));
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "TOLP XZ driver: input=" + w.path + " insize=1\n" + after_banner(plain.out));
        EXPECT_EQ(r.err, plain.err);
    }
}

// Resource limits of the process: a run that cannot fit is refused before
// it allocates, naming the need and the limit; an endless input stops once
// the rest of it could not fit.
TEST(Environments, ResourceLimitsRefuseWhatCannotFit) {
    if (under_sanitizer()) GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limits allow";
    Fixture f;
    const std::string banner1 = "TOLP XZ driver: input=" + f.input + " insize=1\n";
    struct Limit {
        const char *name;
        std::string shell;
        std::vector<std::string> args;
        std::string out, err_regex;
        bool allocates_to_the_limit = false;  // not only the arithmetic of the refusal
    } limits[] = {
        {"address space too small for the run's files", "ulimit -v 300000 && exec \"$0\" \"$@\"", f.args(f.input, "1", {}),
         banner1,
         "Error: input size 1 MiB needs [0-9]+ bytes of memory, but this process may use [0-9]+ bytes "
         "\\(address-space limit\\)\n"},
        {"data size too small for level 9's encoder", "ulimit -d 1000000 && exec \"$0\" \"$@\"",
         f.args(f.input, "1", {"0", "9"}), banner1,
         "Error: input size 1 MiB at level 9 needs [0-9]+ bytes of memory, but this process may use [0-9]+ "
         "bytes \\(data-size limit\\)\n"},
        {"an endless input", "ulimit -v 1200000 && exec \"$0\" \"$@\"", f.args("/dev/zero", "1", {}),
         "TOLP XZ driver: input=/dev/zero insize=1\nLoading Input Data\n",
         "tolp_mem_load: /dev/zero is too large: reading past its first [0-9]+ bytes needs [0-9]+ "
         "bytes of memory, but this process may use [0-9]+ bytes \\(address-space limit\\)\n",
         true},
    };
    // Under user-mode emulation the limit also holds the emulator, so
    // allocations fail before the program's own count says they would.
    const bool limit_binds = address_space_limit_binds();
    bool left_out = false;
    for (const Limit &l : limits) {
        if (l.allocates_to_the_limit && !limit_binds) {
            left_out = true;
            continue;
        }
        SCOPED_TRACE(l.name);
        RunResult r = run_in_shell(l.shell, l.args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, l.out);
        EXPECT_TRUE(full_match(r.err, l.err_regex)) << r.err;
    }
    if (left_out)
        GTEST_SKIP() << "the other cases ran; the endless input is left out: address-space limits "
                        "do not bind here (user-mode emulation)";
}

// A container or a cgroup with a limit of 1 GiB: a run that needs more is
// refused at once, and an endless input stops with its line; neither is
// killed by the kernel.
TEST(Environments, AMemoryCgroupLimitRefusesWhatCannotFit) {
    ChildCgroup cg(1073741824);
    if (cg.dir().empty()) GTEST_SKIP() << "no writable memory cgroup on this machine: " << cg.why_not();
    Fixture f;
    const std::string enter = "echo $$ > '" + cg.dir() + "/cgroup.procs' && exec \"$0\" \"$@\"";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out, err_regex;
    } cases[] = {
        {"size 600 at level 6", f.args(f.input, "600", {"6"}),
         "TOLP XZ driver: input=" + f.input + " insize=600\n",
         "Error: input size 600 MiB( at level 6)? needs [0-9]+ bytes of memory, but this process may use "
         "[0-9]+ bytes \\(memory cgroup limit\\)\n"},
        {"an endless input", f.args("/dev/zero", "1", {}),
         "TOLP XZ driver: input=/dev/zero insize=1\nLoading Input Data\n",
         "tolp_mem_load: /dev/zero is too large: reading past its first [0-9]+ bytes needs [0-9]+ "
         "bytes of memory, but this process may use [0-9]+ bytes \\(memory cgroup limit\\)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A sanitizer's realloc copies and keeps the old block in quarantine:
        // growing the temporary file then needs more than the limit gives.
        if (under_sanitizer() && c.args[0] == "/dev/zero") continue;
        RunResult r = run_in_shell(enter, c.args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(full_match(r.err, c.err_regex)) << r.err;
    }
}

} // namespace
