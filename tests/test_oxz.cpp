// Parallel chunked compression: the output's stream layout against liblzma's
// own encoder, independence from the thread count and the team's size, the
// thread and chunk lines, and the fatal paths.
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lzma.h>

#include "oxz.h"
#include "test_support.h"
#include "tolp_mem_io.h"
#include "tolp_mem_run.h"

// Address-space limits and sanitizer shadow memory do not mix.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLP_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLP_UNDER_SANITIZER 1
#endif
#endif

namespace {

constexpr int64_t MiB = 1048576;
constexpr uint32_t kExtreme = LZMA_PRESET_EXTREME;
// Capacity of the run's files: more than any input or output here, so that
// only a temporary file can ever grow.
constexpr int64_t kTableLimit = 16 * MiB;

const char *ret_name(lzma_ret rc) {
    switch (rc) {
    case LZMA_OK: return "LZMA_OK";
    case LZMA_STREAM_END: return "LZMA_STREAM_END";
    case LZMA_GET_CHECK: return "LZMA_GET_CHECK";
    case LZMA_MEM_ERROR: return "LZMA_MEM_ERROR";
    case LZMA_FORMAT_ERROR: return "LZMA_FORMAT_ERROR";
    case LZMA_OPTIONS_ERROR: return "LZMA_OPTIONS_ERROR";
    case LZMA_DATA_ERROR: return "LZMA_DATA_ERROR";
    case LZMA_BUF_ERROR: return "LZMA_BUF_ERROR";
    default: return "other lzma_ret";
    }
}

int64_t chunk_size_of(uint32_t preset) {
    static const int64_t mib[10] = {1, 4, 7, 13, 13, 25, 25, 49, 97, 193};
    return mib[preset & LZMA_PRESET_LEVEL_MASK] * MiB;
}

struct Stream {
    std::string bytes;   // the stream as it lies in the output
    std::string content; // what it decodes to
    lzma_check check;    // the check its header names
};

// Cuts concatenated .xz data into its streams, decoding one stream at a time
// with a decoder that stops at the end of each.
std::vector<Stream> split_streams(const std::string &xz) {
    std::vector<Stream> streams;
    size_t off = 0;
    while (off < xz.size()) {
        lzma_stream strm = LZMA_STREAM_INIT;
        if (lzma_stream_decoder(&strm, UINT64_MAX, LZMA_TELL_ANY_CHECK) != LZMA_OK) {
            ADD_FAILURE() << "decoder set-up failed";
            break;
        }
        Stream s{};
        strm.next_in = reinterpret_cast<const uint8_t *>(xz.data()) + off;
        strm.avail_in = xz.size() - off;
        uint8_t out[65536];
        lzma_ret rc;
        do {
            strm.next_out = out;
            strm.avail_out = sizeof out;
            rc = lzma_code(&strm, LZMA_FINISH);
            s.content.append(reinterpret_cast<char *>(out), sizeof out - strm.avail_out);
            if (rc == LZMA_GET_CHECK) {
                s.check = lzma_get_check(&strm);
                rc = LZMA_OK;
            }
        } while (rc == LZMA_OK);
        size_t used = xz.size() - off - strm.avail_in;
        lzma_end(&strm);
        if (rc != LZMA_STREAM_END) {
            ADD_FAILURE() << "stream " << streams.size() << " at offset " << off
                          << " does not decode: " << ret_name(rc);
            break;
        }
        s.bytes = xz.substr(off, used);
        streams.push_back(std::move(s));
        off += used;
    }
    return streams;
}

// Checks that `out` is, stream by stream, what liblzma's encoder gives for
// each chunk of `input`, with the check the preset calls for.
void expect_chunked_streams(const std::string &out, const std::string &input, uint32_t preset) {
    const auto chunk = static_cast<size_t>(chunk_size_of(preset));
    const lzma_check check = (preset & kExtreme) ? LZMA_CHECK_SHA256 : LZMA_CHECK_CRC64;
    std::vector<Stream> streams = split_streams(out);
    ASSERT_EQ(streams.size(), (input.size() + chunk - 1) / chunk);
    for (size_t k = 0; k < streams.size(); k++) {
        SCOPED_TRACE("stream " + std::to_string(k));
        std::string part = input.substr(k * chunk, chunk);
        EXPECT_EQ(streams[k].check, check);
        EXPECT_TRUE(streams[k].content == part) << "content differs from chunk";
        EXPECT_TRUE(streams[k].bytes == xz_reference(part, preset, check))
            << "stream differs from liblzma's for the same chunk";
    }
}

struct Compressed {
    std::string out; // file 1 afterwards
    std::string err; // what the compressor printed on standard error
};

// Compresses `input` from file 0 into an empty, closed file 1 with `threads`
// as the OpenMP default. Also checks what the call must leave alone: the
// input's position, both open flags, and the output's position at its end.
Compressed compress(const std::string &input, uint32_t preset, int threads) {
    make_run_table(kTableLimit);
    load_file(0, input);
    // The input is read from the start of its buffer whatever its position.
    const int64_t in_pos = static_cast<int64_t>(input.size() / 2);
    tolp_fd[0].pos = in_pos;
    omp_set_num_threads(threads);
    testing::internal::CaptureStderr();
    tolp_compress(0, 1, preset);
    Compressed c{file_bytes(1), testing::internal::GetCapturedStderr()};
    EXPECT_EQ(tolp_fd[0].pos, in_pos);
    EXPECT_EQ(tolp_fd[0].open, 1);
    EXPECT_EQ(tolp_fd[1].open, 0);
    EXPECT_EQ(tolp_fd[1].pos, tolp_fd[1].len);
    return c;
}

// File 1 decompressed back into file 0 by the system's own decoder.
std::string round_trip() {
    tolp_fd[0].len = 0;
    tolp_fd[0].pos = 0;
    tolp_fd[1].pos = 0;
    tolp_uncompress(1, 0);
    return file_bytes(0);
}

std::string mixed_bytes(size_t text, size_t binary, uint64_t seed) {
    return text_bytes(text, seed) + random_bytes(binary, seed + 1);
}

class OxzTest : public testing::Test {
protected:
    void SetUp() override {
        // The parent has a live thread pool: death-test children start afresh.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        saved_threads_ = omp_get_max_threads();
    }
    void TearDown() override { omp_set_num_threads(saved_threads_); }

private:
    int saved_threads_ = 1;
};

struct LayoutCase {
    const char *name;
    size_t text;     // text-like bytes first
    size_t binary;   // then random bytes
    uint32_t preset;
    int threads;     // OpenMP default during the call
    const char *err; // exact standard error
};

TEST_F(OxzTest, OutputIsOneReferenceStreamPerChunkAndRoundTrips) {
    const LayoutCase cases[] = {
        {"empty input, spare threads", 0, 0, 0, 4,
         "requested threads limited to only those that will do actual work: 0 / 1048576 => 1\n"
         "context size per thread: 1024 KB\n"},
        {"empty input, one thread", 0, 0, 1, 1,
         "work available for up to 0 / 4194304 => 1 threads\n"
         "context size per thread: 4096 KB\n"},
        {"shorter than a chunk", 300000, 0, 1, 4,
         "requested threads limited to only those that will do actual work: 300000 / 4194304 => 1\n"
         "context size per thread: 4096 KB\n"},
        // Three whole chunks: four threads asked for, the fourth file stays
        // empty and adds nothing.
        {"exactly three chunks, spare threads", 3 * MiB, 0, 0, 8,
         "requested threads limited to only those that will do actual work: 3145728 / 1048576 => 4\n"
         "context size per thread: 1024 KB\n"},
        // Two batches: chunks 0-1, then chunk 2 alone with file 1 empty.
        {"exactly three chunks, two threads", 3 * MiB, 0, 0, 2,
         "work available for up to 3145728 / 1048576 => 4 threads\n"
         "context size per thread: 1024 KB\n"},
        {"short last chunk in the second batch", 3 * MiB + 524288, 0, 0, 2,
         "work available for up to 3670016 / 1048576 => 4 threads\n"
         "context size per thread: 1024 KB\n"},
        // Work for exactly as many threads as there are: no limit.
        {"extreme preset", 2 * MiB, 524288, 0 | kExtreme, 3,
         "work available for up to 2621440 / 1048576 => 3 threads\n"
         "context size per thread: 1024 KB\n"},
        {"incompressible data", 0, 2 * MiB + 4097, 0, 2,
         "work available for up to 2101249 / 1048576 => 3 threads\n"
         "context size per thread: 1024 KB\n"},
        {"two chunks at level 1", 4 * MiB + 1000, 0, 1, 3,
         "requested threads limited to only those that will do actual work: 4195304 / 4194304 => 2\n"
         "context size per thread: 4096 KB\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = mixed_bytes(c.text, c.binary, 42);
        Compressed got = compress(input, c.preset, c.threads);
        EXPECT_EQ(got.err, c.err);
        expect_chunked_streams(got.out, input, c.preset);
        if (input.empty()) {
            EXPECT_TRUE(got.out.empty());
        } else {
            EXPECT_TRUE(round_trip() == input) << "tolp_uncompress does not give back the input";
        }
    }
}

TEST_F(OxzTest, BytesDoNotDependOnTheThreadCount) {
    // Six chunks of level 0: one batch of six, or batches of three, two, one.
    const std::string input = mixed_bytes(4 * MiB + 300000, MiB, 7);
    const std::string one = compress(input, 0, 1).out;
    expect_chunked_streams(one, input, 0);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        EXPECT_TRUE(compress(input, 0, threads).out == one) << "bytes differ from one thread's";
    }
}

// Runs in a child whose runtime was started with a thread limit: measures
// the team that a request for 8 threads gets, compresses at level 0 and
// answers through its status and standard error.
void compress_in_child(const std::string &input) {
    int team = 0;
#pragma omp parallel num_threads(8)
    {
#pragma omp single
        team = omp_get_num_threads();
    }
    make_run_table(kTableLimit);
    load_file(0, input);
    tolp_compress(0, 1, 0);
    std::string want;
    for (size_t off = 0; off < input.size(); off += MiB)
        want += xz_reference(input.substr(off, MiB), 0, LZMA_CHECK_CRC64);
    const bool same = file_bytes(1) == want;
    fprintf(stderr, "team of %d for 6 requested: %s\n", team, same ? "identical" : "different");
    exit(same && team < 6 ? 0 : 1);
}

// A team smaller than requested needs a thread limit, which the runtime only
// reads at start: the case runs in a child started with the limit set.
TEST_F(OxzTest, TeamSmallerThanRequestedGivesTheSameBytes) {
    const std::string input = mixed_bytes(4 * MiB + 300000, MiB, 7);
    for (const char *limit : {"1", "2"}) {
        SCOPED_TRACE(std::string("OMP_THREAD_LIMIT=") + limit);
        setenv("OMP_NUM_THREADS", "8", 1);
        setenv("OMP_THREAD_LIMIT", limit, 1);
        EXPECT_EXIT(compress_in_child(input), testing::ExitedWithCode(0),
                    std::string("limited to only those that will do actual work: 5542880 / "
                                "1048576 => 6\n(.|\n)*team of ") +
                        limit + " for 6 requested: identical\n");
    }
    unsetenv("OMP_THREAD_LIMIT");
    unsetenv("OMP_NUM_THREADS");
}

TEST_F(OxzTest, ChunkSizeFollowsTheDictionaryForEveryLevel) {
    // An empty input prints the lines without any compression work, so even
    // level 9's 193 MiB chunk costs nothing but an untouched allocation.
    for (uint32_t level = 0; level <= 9; level++) {
        for (uint32_t flag : {0u, kExtreme}) {
            const uint32_t preset = level | flag;
            SCOPED_TRACE("preset " + std::to_string(preset));
            const int64_t chunk = chunk_size_of(preset);
            Compressed got = compress("", preset, 3);
            EXPECT_EQ(got.err,
                      "requested threads limited to only those that will do actual work: 0 / " +
                          std::to_string(chunk) + " => 1\ncontext size per thread: " +
                          std::to_string(chunk / 1024) + " KB\n");
            EXPECT_TRUE(got.out.empty());
        }
    }
}

// Each temporary file holds the largest stream its chunk can become, so
// incompressible data (whose streams come out longer than the chunk) grows
// no buffer, and the output stays within its bound.
TEST_F(OxzTest, IncompressibleChunksFitTheirTemporaryFilesWhichAreFreed) {
    const std::string temp_limit = " fd[0] limit is " + std::to_string(oxz_stream_bound(MiB)) + " bytes";
    struct {
        const char *name;
        size_t size;
    } cases[] = {
        {"empty input", 0},
        {"one incompressible chunk", MiB},
        {"three and a half chunks", 7 * MiB / 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = random_bytes(c.size, 3);
        make_run_table(kTableLimit);
        load_file(0, input);
        omp_set_num_threads(1);
        const int saved = dbglvl;
        dbglvl = 6;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        tolp_compress(0, 1, 0);
        testing::internal::GetCapturedStderr();
        const std::string traces = testing::internal::GetCapturedStdout();
        dbglvl = saved;
        EXPECT_NE(traces.find(temp_limit), std::string::npos) << traces.substr(0, 2000);
        EXPECT_EQ(traces.find("grew buffer"), std::string::npos) << traces.substr(0, 2000);
        EXPECT_NE(traces.find("tolp_mem_free_fds(<variable>)\n"), std::string::npos);
        EXPECT_GE(tolp_fd[1].len, static_cast<int64_t>(c.size));
        EXPECT_LE(tolp_fd[1].len, oxz_output_bound(static_cast<int64_t>(c.size), MiB));
        if (c.size) {
            EXPECT_TRUE(round_trip() == input);
        }
    }
}

TEST_F(OxzTest, PresetLiblzmaRejectsStopsBeforeAnyWork) {
    make_run_table(MiB);
    load_file(0, text_bytes(1000, 1));
    for (uint32_t preset : {10u, 0x40000001u}) {
        SCOPED_TRACE("preset " + std::to_string(preset));
        EXPECT_EXIT(tolp_compress(0, 1, preset), testing::ExitedWithCode(1),
                    "^tolp_oxz: preset " + std::to_string(preset) +
                        " is not supported by liblzma\n$");
    }
}

#ifndef TOLP_UNDER_SANITIZER
// Compresses a small input at `preset` with the address space capped 300 MiB
// above what the process uses now, standard output sent to standard error.
void compress_with_little_memory(uint32_t preset) {
    make_run_table(MiB);
    load_file(0, text_bytes(1000, 1));
    omp_set_num_threads(1);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 300 * MiB;
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    dup2(2, 1); // init_encoder reports on standard output
    tolp_compress(0, 1, preset);
    exit(0);
}
#endif

TEST_F(OxzTest, EncoderThatCannotBeSetUpEndsTheProcess) {
#ifdef TOLP_UNDER_SANITIZER
    GTEST_SKIP() << "needs an address-space limit";
#else
    if (!address_space_limit_binds())
        GTEST_SKIP() << "address-space limits do not bind here (user-mode emulation)";
    // Level 9's encoder needs far more memory than its one temporary file
    // (194 MiB, untouched); a limit between the two makes the set-up on the
    // worker fail.
    for (uint32_t preset : {9u, 9u | kExtreme}) {
        SCOPED_TRACE("preset " + std::to_string(preset));
        const std::string check = (preset & kExtreme) ? "10" : "4";
        EXPECT_EXIT(compress_with_little_memory(preset), testing::ExitedWithCode(1),
            "Error initializing encoder with preset=" + std::to_string(preset) + " check=" +
                check + ": Memory allocation failed \\(code 5\\)\n");
    }
#endif
}

TEST_F(OxzTest, ErrorLinesCarryThePrefixAndTheSystemText) {
    testing::internal::CaptureStderr();
    oxz_error(0, 0, "plain");
    oxz_error(0, ENOENT, "%s %d", "with errno", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tolp_oxz: plain\n"
              "tolp_oxz: with errno 5: No such file or directory\n");
    EXPECT_EXIT(oxz_error(3, EBADF, "fatal"), testing::ExitedWithCode(3),
                "^tolp_oxz: fatal: Bad file descriptor\n$");
}

// Eight threads report failures at the same moment.
[[noreturn]] void fail_on_many_threads() {
#pragma omp parallel num_threads(8)
    for (int i = 0; i < 200; i++) oxz_error(0, ENOMEM, "error allocating thread input buffers");
    exit(0);
}

// Worker threads that fail at the same moment each write their line whole:
// a harness reads one line per failure, never two run together.
TEST_F(OxzTest, LinesFromManyThreadsNeverMix) {
    EXPECT_EXIT(fail_on_many_threads(), testing::ExitedWithCode(0),
                "^(tolp_oxz: error allocating thread input buffers: Cannot allocate memory\n)+$");
}

} // namespace
