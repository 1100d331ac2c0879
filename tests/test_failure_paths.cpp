// Failures that the data alone would hide, failures on worker threads and
// runs without the stacks or threads they need: a stream end the decoder
// refuses although everything before it decodes whole, at load and inside a
// level; chunks whose encoder fails on several team members at once; small
// stack size limits; a process limit that leaves no thread to start.
//
// A level's compressed data and its encoders never leave the process, so
// those cases run this program again as the driver (TOLP_AS_DRIVER=1: its
// main then is the driver's main), linked with three functions wrapped:
// tolp_uncompress (the wrapper damages file 1 before the level's
// decompression), and tolp_huge_alloc and lzma_code (the wrappers fail them
// on chosen team members). The environment says which.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lzma.h>
#include <omp.h>

#include "test_support.h"
#include "tolp_mem_io.h"

// How the wrapped tolp_uncompress damages its input before it decodes it.
enum class Damage { none, cut_footer, flip_check };
static Damage level_damage = Damage::none;

// The team members on which the wrapped allocator, lzma_code(LZMA_RUN) and
// lzma_code(LZMA_FINISH) fail; -1 for none. Only inside a team: the
// loader's decoder on the main thread is left alone.
static int fail_alloc_member = -1, fail_run_member = -1, fail_finish_member = -1;

static bool member_is(int member) { return omp_in_parallel() && omp_get_thread_num() == member; }

// tolp_huge_alloc(size_t) by its mangled name, which follows size_t's type.
#if SIZE_MAX == UINT32_MAX
#define HUGE_ALLOC(prefix) prefix##_Z15tolp_huge_allocj
#else
#define HUGE_ALLOC(prefix) prefix##_Z15tolp_huge_allocm
#endif
extern "C" void *HUGE_ALLOC(__real_)(size_t n);
extern "C" void *HUGE_ALLOC(__wrap_)(size_t n) {
    return member_is(fail_alloc_member) ? nullptr : HUGE_ALLOC(__real_)(n);
}

extern "C" lzma_ret __real_lzma_code(lzma_stream *strm, lzma_action action);
extern "C" lzma_ret __wrap_lzma_code(lzma_stream *strm, lzma_action action) {
    if (member_is(action == LZMA_RUN ? fail_run_member : fail_finish_member)) return LZMA_PROG_ERROR;
    return __real_lzma_code(strm, action);
}

namespace {

constexpr int64_t kMiB = 1048576;

// Where the last stream's last integrity check lies: just before the index,
// whose size the stream footer gives.
size_t last_check_offset(const unsigned char *xz, size_t n) {
    lzma_stream_flags flags;
    if (n < LZMA_STREAM_HEADER_SIZE ||
        lzma_stream_footer_decode(&flags, xz + n - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
        ADD_FAILURE() << "no stream footer at the end";
        return 0;
    }
    return n - LZMA_STREAM_HEADER_SIZE - static_cast<size_t>(flags.backward_size) -
           lzma_check_size(flags.check);
}

// Damages the end of the last stream in place; returns the new length.
size_t damage(unsigned char *xz, size_t n, Damage d) {
    if (d == Damage::cut_footer) return n - LZMA_STREAM_HEADER_SIZE;
    if (d == Damage::flip_check) xz[last_check_offset(xz, n)] ^= 0x01;
    return n;
}

} // namespace

extern "C" bool __real__Z15tolp_uncompressii(int in, int out);
extern "C" bool __wrap__Z15tolp_uncompressii(int in, int out) {
    tolp_fd_t &f = tolp_fd[in];
    if (level_damage != Damage::none)
        f.len = static_cast<int64_t>(damage(f.buf, static_cast<size_t>(f.len), level_damage));
    return __real__Z15tolp_uncompressii(in, out);
}

namespace {

// Runs this program as the driver with `args` (after the program name) and
// the hooks that `hooks` sets, collecting both streams as run_tolp does.
RunResult run_driver(const std::vector<std::string> &args, std::map<std::string, std::string> hooks) {
    hooks.emplace("TOLP_AS_DRIVER", "1");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    return run_program(self, args, hooks);
}

struct DamageCase {
    const char *name;
    Damage damage;
    const char *decoder_line;
};

const DamageCase kDamages[] = {
    {"last stream's footer cut off", Damage::cut_footer,
     "Decompression decoder error: Compressed data is truncated or otherwise corrupt (code 10)\n"},
    {"a byte of the last check flipped", Damage::flip_check,
     "Decompression decoder error: Compressed data is corrupt (code 9)\n"},
};

// Two streams of 16 KiB each: whole 8192-byte pieces, so that the decoder
// has written all of the data when it refuses the end.
std::string two_streams(const std::string &half) {
    return xz_reference(half, 1) + xz_reference(half, 1);
}

// The input's damaged end fails the run after the loader's digest lines:
// the data is right, the file is not.
TEST(DamagedStreamEnd, AtLoadFailsTheRunAfterTheDigestLines) {
    std::string half = text_bytes(16 * 1024, 3);
    std::string digest = sha512_hex(half + half);
    for (const DamageCase &c : kDamages) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string xz = two_streams(half);
        xz.resize(damage(reinterpret_cast<unsigned char *>(xz.data()), xz.size(), c.damage));
        std::string path = dir.write("in.xz", xz);
        RunResult r = run_tolp({path, "1", digest, "1", "-1", "0"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "TOLP XZ driver: input=" + path + " insize=1\nLoading Input Data\n" +
                             c.decoder_line + "Compressed size: " + std::to_string(xz.size()) +
                             "; Uncompressed size: 32768\n" +
                             "SHA-512 of decompressed data compared successfully!\n");
        EXPECT_EQ(r.err, "");
    }
}

// `raw` repeated and cut to n bytes, as the loader makes a run's data.
std::string repeated_to(const std::string &raw, size_t n) {
    std::string data;
    while (data.size() < n) data += raw;
    data.resize(n);
    return data;
}

// Inside a level, the compressed data's damaged end fails the run after the
// digest comparison, without the level's OK line and before the next level.
TEST(DamagedStreamEnd, InALevelFailsTheRunBeforeItsOkLine) {
    TempDir dir;
    std::string raw = text_bytes(64 * 1024, 5);
    std::string path = dir.write("in.xz", xz_reference(raw, 1));
    const std::string data = repeated_to(raw, 2 * kMiB);
    // Two chunks at level 0, two streams; the later level never runs.
    std::vector<std::string> args = {path, "2", sha512_hex(raw), "-1", "-1", "0", "1"};
    const std::string expected_out =
        "TOLP XZ driver: input=" + path + " insize=2\nLoading Input Data\n" + "Compressed size: " +
        std::to_string(read_file(path).size()) + "; Uncompressed size: 65536\n" +
        "SHA-512 of decompressed data compared successfully!\n" + "SHA-512 of input file: " +
        sha512_hex(data) + "\n" + "Input data 2097152 bytes in length\n" +
        "Compressing Input Data, level 0\n" + "Finished compressing data\n" +
        "Uncompressing previously compressed data\n";
    const size_t compressed =
        xz_reference(data.substr(0, kMiB), 0).size() + xz_reference(data.substr(kMiB), 0).size();
    const std::string expected_err = "work available for up to 2097152 / 1048576 => 3 threads\n"
                                     "context size per thread: 1024 KB\n"
                                     "Compressed data " +
                                     std::to_string(compressed) + " bytes in length\n";
    for (const DamageCase &c : kDamages) {
        SCOPED_TRACE(c.name);
        const char *how = c.damage == Damage::cut_footer ? "cut" : "flip";
        RunResult r = run_driver(args, {{"TOLP_DAMAGE", how}, {"OMP_NUM_THREADS", "2"}});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, expected_out + c.decoder_line +
                             "Uncompressed data 2097152 bytes in length\n" +
                             "Uncompressed data compared correctly\n");
        EXPECT_EQ(r.err, expected_err);
    }
}

// Three chunks of one batch fail on three team members at once, in the
// reverse of chunk order in time (the last chunk fails at its first call,
// the second only at its end): the main thread prints their lines after the
// team has joined, in chunk order, and the process ends once, with status 1.
TEST(WorkerFailures, AreReportedInChunkOrderAndEndTheRunOnce) {
    TempDir dir;
    std::string raw = text_bytes(64 * 1024, 7);
    std::string path = dir.write("in.xz", xz_reference(raw, 1));
    const std::string data = repeated_to(raw, 4 * kMiB);
    // Four chunks, one per member; both streams in one, in writing order.
    RunResult r = run_driver({path, "4", sha512_hex(raw), "-1", "-1", "0"},
                             {{"TOLP_FAIL_FINISH", "1"},
                              {"TOLP_FAIL_ALLOC", "2"},
                              {"TOLP_FAIL_RUN", "3"},
                              {"OMP_NUM_THREADS", "4"},
                              {"TOLP_MERGE_STREAMS", "1"}});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "TOLP XZ driver: input=" + path + " insize=4\nLoading Input Data\n" +
                         "Compressed size: " + std::to_string(read_file(path).size()) +
                         "; Uncompressed size: 65536\n" +
                         "SHA-512 of decompressed data compared successfully!\n" +
                         "SHA-512 of input file: " + sha512_hex(data) + "\n" +
                         "Input data 4194304 bytes in length\n" + "Compressing Input Data, level 0\n" +
                         "work available for up to 4194304 / 1048576 => 5 threads\n" +
                         "context size per thread: 1024 KB\n" + "tolp_oxz: error in LZMA_FINISH\n" +
                         "Error initializing encoder with preset=0 check=4: Memory allocation "
                         "failed (code 5)\n" +
                         "tolp_oxz: error in LZMA_RUN\n");
}

// Runs the built program (or `tolp`) under bash after `setup` (limits),
// with `args`.
RunResult run_limited(const std::string &setup, const std::vector<std::string> &args,
                      const std::vector<std::string> &before = {}, const std::string &tolp = tolp_path()) {
    std::vector<std::string> cmd = before;
    cmd.insert(cmd.end(), {"/bin/bash", "-c", setup + "; exec \"$0\" \"$@\"", tolp});
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::string program = cmd.front();
    cmd.erase(cmd.begin());
    return run_program(program, cmd);
}

class StartUpLimits : public testing::Test {
protected:
    void SetUp() override {
        // Under user-mode emulation the limits fall on the emulator itself.
        if (!address_space_limit_binds()) GTEST_SKIP() << "user-mode emulation: limits hold the emulator";
        // Readable by any user: one case runs as another.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        raw_ = text_bytes(64 * 1024, 9);
        path_ = dir_.write("in.xz", xz_reference(raw_, 1));
        ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
        args_ = {path_, "1", sha512_hex(raw_), "-1", "-1", "0"};
    }
    std::string banner() const { return "TOLP XZ driver: input=" + path_ + " insize=1\n"; }

    TempDir dir_;
    std::string raw_, path_;
    std::vector<std::string> args_;
};

// Below the stack the main thread needs, a hard limit is refused with a line
// before any work; a soft limit below it is raised, and the run is the
// plain run. Below about 16 KiB the dynamic loader itself cannot start, and
// at 16 KiB it still dies in a few starts in a hundred, as the kernel's
// random stack offset leaves it less: the cases stay above that.
TEST_F(StartUpLimits, StackSizeLimits) {
    const RunResult plain = run_tolp(args_);
    ASSERT_EQ(plain.status, 0);
    struct Case {
        const char *setup;
        const char *may; // bytes the refusal names; null: the run passes
    } cases[] = {
        {"ulimit -s 32", "32768"},
        {"ulimit -s 128", "131072"},
        {"ulimit -s 256", nullptr},
        {"ulimit -Ss 32", nullptr}, // the hard limit stays above
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        RunResult r = run_limited(c.setup, args_);
        EXPECT_EQ(r.signal, 0);
        EXPECT_FALSE(r.timed_out);
        if (!c.may) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, plain.out);
            EXPECT_EQ(r.err, plain.err);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner());
        EXPECT_EQ(r.err, std::string("Error: the main thread needs 262144 bytes of stack, but this process "
                                     "may use ") + c.may + " bytes (stack size limit)\n");
    }
}

// A process limit of one lets the run start no thread: the OpenMP runtime's
// line and status 1, before any work. Root is exempt from the limit, so as
// root the run is made as the user nobody.
TEST_F(StartUpLimits, NoThreadCanBeStarted) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer needs a thread of its own at exit, which the limit refuses";
#endif
    std::vector<std::string> before;
    std::string program = tolp_path();
    std::vector<std::string> args = args_;
    std::string copies; // a folder nobody can reach, when the build is not
    if (geteuid() == 0) {
        before = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        if (access(before[0].c_str(), X_OK) != 0 ||
            run_program(before[0], {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/true"})
                    .status != 0)
            GTEST_SKIP() << "running as root, and setpriv cannot run a program as the user nobody";
        // A checkout in a private home or a mode 0700 folder is closed to
        // nobody: the program and the input are copied where it can go.
        // Reached: the input reads, and the program starts (its usage line,
        // status 1), where a closed folder gives 126.
        auto reaches = [&](const std::string &prog, const std::string &input) {
            std::vector<std::string> a(before.begin() + 1, before.end());
            a.insert(a.end(), {"/bin/sh", "-c", "test -r \"$1\" || exit 2; \"$0\" > /dev/null; test $? = 1", prog, input});
            return run_program(before[0], a).status == 0;
        };
        if (!reaches(program, path_)) {
            char tmpl[] = "/tmp/tolp-nobody-XXXXXX";
            ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
            copies = tmpl;
            namespace fs = std::filesystem;
            std::error_code ec;
            fs::copy_file(program, copies + "/tolp", ec);
            if (!ec) fs::copy_file(path_, copies + "/in.xz", ec);
            bool opened = !ec && chmod(copies.c_str(), 0755) == 0 && chmod((copies + "/tolp").c_str(), 0755) == 0 &&
                          chmod((copies + "/in.xz").c_str(), 0644) == 0;
            if (!opened || !reaches(copies + "/tolp", copies + "/in.xz")) {
                fs::remove_all(copies, ec);
                GTEST_SKIP() << "the user nobody can reach neither the build (" << program << ", " << path_
                             << ") nor copies of it in /tmp";
            }
            program = copies + "/tolp";
            args[0] = copies + "/in.xz";
        }
    }
    RunResult r = run_limited("ulimit -u 1", args, before, program);
    if (!copies.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(copies, ec);
    }
    if (r.err.find("OMP: Error #34") != std::string::npos)
        GTEST_SKIP() << "LLVM's OpenMP runtime aborts when it cannot start a thread; the gcc build's "
                        "libgomp ends with its line";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "TOLP XZ driver: input=" + args[0] + " insize=1\n");
    EXPECT_EQ(r.err, "\nlibgomp: Thread creation failed: Resource temporarily unavailable\n");
}

} // namespace

// The driver with the hooks its environment names, or the tests.
int main(int argc, char **argv) {
    if (!getenv("TOLP_AS_DRIVER")) {
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    auto member = [](const char *name) { return getenv(name) ? atoi(getenv(name)) : -1; };
    fail_alloc_member = member("TOLP_FAIL_ALLOC");
    fail_run_member = member("TOLP_FAIL_RUN");
    fail_finish_member = member("TOLP_FAIL_FINISH");
    if (const char *d = getenv("TOLP_DAMAGE"))
        level_damage = std::string(d) == "cut" ? Damage::cut_footer : Damage::flip_check;
    if (getenv("TOLP_MERGE_STREAMS")) {
        dup2(1, 2);
        setvbuf(stdout, nullptr, _IONBF, 0);
    }
    return tolp_main(argc, argv);
}
