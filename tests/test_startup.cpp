// The driver's command line and run set-up, seen as a harness sees them:
// the built program's standard output, standard error and exit status.
#include <gtest/gtest.h>

#include <omp.h>

#include <cinttypes>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "tolp_mem_run.h"

namespace {

const std::string kDigest = std::string(128, 'a');

std::string usage_line() {
    return "Usage: " + tolp_path() +
           " <input filename> <input size> <input raw SHA-512> <compressed minimum> "
           "<compressed maximum> <compression level, ...>\n";
}

const std::string kLengthError =
    "Error: Supplied original hash value is not the correct length to be SHA-512\n";

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out; // "@usage" stands for the usage line
    std::string err;
};

std::string expand(const std::string &s) { return s == "@usage" ? usage_line() : s; }

// Every case ends the run before anything is loaded, with status 1.
TEST(StartupCli, RefusedCommandLines) {
    const std::string missing = "/nonexistent/input.xz";
    const std::string banner8 = "TOLP XZ driver: input=" + missing + " insize=8\n";
    const std::string open_err = "Can't open file " + missing + ": No such file or directory\n";
    const Case cases[] = {
        {"no arguments", {}, "@usage", ""},
        {"one argument", {"in.xz"}, "@usage", ""},
        {"two arguments", {"in.xz", "8"}, "@usage", ""},
        {"three arguments", {"in.xz", "8", kDigest}, "@usage", ""},
        {"four arguments", {"in.xz", "8", kDigest, "100"}, "@usage", ""},
        {"digest of 127 characters", {"in.xz", "8", std::string(127, 'a')}, "", kLengthError},
        {"digest of 129 characters", {"in.xz", "8", std::string(129, 'a')}, "", kLengthError},
        {"short digest before missing arguments", {"in.xz", "8", "abc", "1", "2"}, "",
         kLengthError},
        {"size 0", {"in.xz", "0", kDigest, "1", "2"}, "@usage", ""},
        {"size -2", {"in.xz", "-2", kDigest, "1", "2"}, "@usage", ""},
        {"size abc", {"in.xz", "abc", kDigest, "1", "2"}, "@usage", ""},
        {"minimum 0", {"in.xz", "8", kDigest, "0", "2"}, "@usage", ""},
        {"maximum 0", {"in.xz", "8", kDigest, "1", "0"}, "@usage", ""},
        {"maximum -1 takes a minimum of 0", {"in.xz", "8", kDigest, "0", "-1"}, "@usage", ""},
        // Accepted command lines reach the loader, which cannot open the file.
        {"size 8MiB reads as 8", {missing, "8MiB", kDigest, "1", "2"},
         banner8 + "Loading Input Data\n", open_err},
        {"size 08 shows as 8", {missing, "08", kDigest, "-1", "-1"},
         banner8 + "Loading Input Data\n", open_err},
        {"upper-case digest accepted", {missing, "8", std::string(128, 'F'), "5000", "-1"},
         banner8 + "Loading Input Data\n", open_err},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_tolp(c.args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, expand(c.out));
        EXPECT_EQ(r.err, expand(c.err));
    }
}

// Sizes whose run the machine cannot hold end before any allocation, with a
// line that says what was asked.
TEST(StartupCli, SizesBeyondTheMachineAreRefused) {
    const std::string missing = "/nonexistent/input.xz";
    struct Big {
        const char *size;
        const char *err_regex;
    } cases[] = {
        {"8796093022208", "input size 8796093022208 MiB is too large: its byte count does not fit"},
        {"99999999999999999999", "input size 9223372036854775807 MiB is too large"},
        {"8796093022207", "input size 8796093022207 MiB needs [0-9]+ bytes of memory, but this "
                          "process may use [0-9]+ bytes \\((available memory|memory cgroup limit|"
                          "address-space limit|data-size limit|physical memory)\\)\n$"},
        {"100000000", "input size 100000000 MiB needs [0-9]+ bytes of memory"},
    };
    for (const Big &c : cases) {
        SCOPED_TRACE(c.size);
        RunResult r = run_tolp({missing, c.size, kDigest, "1", "2"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("TOLP XZ driver: input="), std::string::npos);
        EXPECT_EQ(r.out.find("Loading Input Data"), std::string::npos) << r.out;
        EXPECT_TRUE(testing::internal::RE::PartialMatch(r.err, c.err_regex)) << r.err;
    }
}

// With too little address space for the run's buffers, the run is refused
// before anything is allocated, naming the limit that binds.
TEST(StartupCli, AnAddressSpaceLimitRefusesTheRunBeforeAllocation) {
    if (under_sanitizer()) GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limit allows";
    if (!address_space_limit_binds())
        GTEST_SKIP() << "address-space limits do not bind here (user-mode emulation)";
    std::vector<std::string> args = {"-c", "ulimit -v 200000 && exec \"$0\" \"$@\"", tolp_path(),
                                     "/nonexistent/input.xz", "1", kDigest, "1", "2"};
    RunResult r = run_program("/bin/sh", args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "TOLP XZ driver: input=/nonexistent/input.xz insize=1\n");
    // Files 0 and 1 of 255 MiB and file 2 of 1 MiB, the digest's copy of
    // 1 MiB, the process's own memory on its threads, and for an input not
    // to be read, the bound of the loader's decoder; in address space, the
    // threads' stacks too.
    char buf[40];
    const char *need = tolp_u128_text(
        tolp_run_need(1048576, nullptr, 0, omp_get_max_threads()).total + thread_stacks_bytes(), buf);
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        r.err, "Error: input size 1 MiB needs " + std::string(need) +
                   " bytes of memory, but this process may use [0-9]+ bytes \\(address-space limit\\)\n"))
        << r.err;
}

TEST(DigestText, HexDigitValues) {
    struct Digit {
        char c;
        unsigned char value;
    } digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                  {'g', 16}, {'G', 16}, {'z', 35}, {' ', static_cast<unsigned char>(' ' - 48)},
                  {static_cast<char>(0x80), static_cast<unsigned char>(0x80 - 48)}};
    for (const Digit &d : digits) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(d.c)));
        EXPECT_EQ(hex_char_to_num(d.c), d.value);
    }
}

TEST(DigestText, ParsesPairsHighHalfFirstInEitherCase) {
    std::string lower, upper;
    for (int i = 0; i < 64; i++) {
        static const char hex[] = "0123456789abcdef";
        unsigned b = static_cast<unsigned>(i * 37 + 11) & 0xff;
        lower += hex[b >> 4];
        lower += hex[b & 15];
    }
    for (char c : lower) upper += static_cast<char>(toupper(c));
    unsigned char *a = sum_str_to_hex(lower.data(), 512);
    unsigned char *b = sum_str_to_hex(upper.data(), 512);
    EXPECT_EQ(to_hex(a, 64), lower);
    EXPECT_EQ(to_hex(b, 64), lower);
    free(a);
    free(b);
    // A character outside the hex digits still forms a byte by the same rule:
    // 'g' (16) shifted left by 4 keeps only its low 8 bits.
    std::string odd = "g1" + std::string(126, '0');
    unsigned char *c = sum_str_to_hex(odd.data(), 512);
    EXPECT_EQ(c[0], 0x01);
    free(c);
}

// Runs the driver in this (child) process on a run without levels, then
// ends with 0 when the three files show the capacity rule.
[[noreturn]] void run_and_check_capacity(std::vector<std::string> args, int64_t limit) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int rc = tolp_main(static_cast<int>(args.size()), argv.data());
    testing::internal::GetCapturedStdout();
    bool ok = rc == 0 && tolp_fd[0].limit == limit && tolp_fd[1].limit == limit &&
              tolp_fd[2].limit == 0 && tolp_fd[0].open && tolp_fd[1].open && tolp_fd[2].open &&
              tolp_fd[1].len == 0;
    fprintf(stderr, "limits %" PRId64 " %" PRId64 " %" PRId64 "\n", tolp_fd[0].limit, tolp_fd[1].limit, tolp_fd[2].limit);
    exit(ok ? 0 : 3);
}

// A run with no level loads the input and stops; the files of the run then
// show the capacity rule: the larger of the size and 254 MiB, file 2 none.
TEST(StartupCapacity, FilesZeroAndOneGetTheLargerOfSizeAnd254MiB) {
    TempDir dir;
    std::string data = text_bytes(64 * 1024, 3);
    std::string input = dir.write("in.xz", xz_reference(data, 1));
    std::string digest = sha512_hex(data);
    struct Cap {
        const char *size;
        int64_t limit;
    } cases[] = {{"1", 266338304}, {"254", 266338304}, {"255", 267386880}};
    for (const Cap &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EXIT(run_and_check_capacity({"tolp", input, c.size, digest, "-1", "-1"}, c.limit),
                    testing::ExitedWithCode(0), "");
    }
}

} // namespace
