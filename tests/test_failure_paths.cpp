// Failures that the data alone would hide: a stream end the decoder refuses
// although everything before it decodes whole, at load and inside a level.
//
// A level's compressed data never leaves the process, so the level cases run
// the driver's main in a forked child of this program, which is linked with
// tolp_uncompress wrapped: the wrapper damages file 1 before the level's
// decompression. Nothing in this program starts an OpenMP team before it
// forks, so the children start with a runtime of their own.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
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

namespace {

constexpr int64_t kMiB = 1048576;

// Where the last stream's last integrity check lies: just before the index,
// whose size the stream footer gives.
size_t last_check_offset(const unsigned char *xz, size_t n) {
    lzma_stream_flags flags;
    if (n < LZMA_STREAM_HEADER_SIZE || lzma_stream_footer_decode(&flags, xz + n - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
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
    if (level_damage != Damage::none)
        tolp_fd[in].len = static_cast<int64_t>(damage(tolp_fd[in].buf, static_cast<size_t>(tolp_fd[in].len), level_damage));
    return __real__Z15tolp_uncompressii(in, out);
}

namespace {

// Runs fn in a forked child with both streams collected, as run_program
// does for a program; the child's status is what fn returns or exits with.
RunResult run_in_child(const std::function<int()> &fn) {
    fflush(stdout);
    fflush(stderr);
    TempDir dir;
    std::string out_path = dir.path() + "/out", err_path = dir.path() + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) _exit(127);
        exit(fn());
    }
    RunResult r;
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

int driver(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tolp_main(static_cast<int>(args.size()), argv.data());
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
std::string two_streams(const std::string &half) { return xz_reference(half, 1) + xz_reference(half, 1); }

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
        EXPECT_EQ(r.out, "TOLP XZ driver: input=" + path + " insize=1\nLoading Input Data\n" + c.decoder_line +
                             "Compressed size: " + std::to_string(xz.size()) + "; Uncompressed size: 32768\n" +
                             "SHA-512 of decompressed data compared successfully!\n");
        EXPECT_EQ(r.err, "");
    }
}

// Inside a level, the compressed data's damaged end fails the run after the
// digest comparison, without the level's OK line and before the next level.
TEST(DamagedStreamEnd, InALevelFailsTheRunBeforeItsOkLine) {
    TempDir dir;
    std::string raw = text_bytes(64 * 1024, 5);
    std::string path = dir.write("in.xz", xz_reference(raw, 1));
    std::string data;
    while (data.size() < 2 * kMiB) data += raw;
    data.resize(2 * kMiB);
    // Two chunks at level 0, two streams; the later level never runs.
    std::vector<std::string> args = {"tolp", path, "2", sha512_hex(raw), "-1", "-1", "0", "1"};
    const std::string expected_out = "TOLP XZ driver: input=" + path + " insize=2\nLoading Input Data\n" +
                                     "Compressed size: " + std::to_string(read_file(path).size()) +
                                     "; Uncompressed size: 65536\n" +
                                     "SHA-512 of decompressed data compared successfully!\n" +
                                     "SHA-512 of input file: " + sha512_hex(data) + "\n" +
                                     "Input data 2097152 bytes in length\n" +
                                     "Compressing Input Data, level 0\n" + "Finished compressing data\n" +
                                     "Uncompressing previously compressed data\n";
    const size_t compressed = xz_reference(data.substr(0, kMiB), 0).size() + xz_reference(data.substr(kMiB), 0).size();
    const std::string expected_err = "work available for up to 2097152 / 1048576 => 3 threads\n"
                                     "context size per thread: 1024 KB\n"
                                     "Compressed data " + std::to_string(compressed) + " bytes in length\n";
    for (const DamageCase &c : kDamages) {
        SCOPED_TRACE(c.name);
        RunResult r = run_in_child([&] {
            level_damage = c.damage;
            omp_set_num_threads(2);
            return driver(args);
        });
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, expected_out + c.decoder_line + "Uncompressed data 2097152 bytes in length\n" +
                             "Uncompressed data compared correctly\n");
        EXPECT_EQ(r.err, expected_err);
    }
}

} // namespace
