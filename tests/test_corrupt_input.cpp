// Damaged input files: every truncation of a small .xz file, single-bit
// flips at seeded positions, a wrong magic, an empty file, a directory and
// an unreadable file. Every run must end by itself, with status 1 and the
// lines for its case, and never by a signal.
//
// One run of the program allocates and touches two files of 254 MiB, so the
// bulk of the cases goes through the loader's decoding step in this process
// (tolp_uncompress, then the digest), and a sample of each kind runs the
// built program, whose expected lines come from that same in-process result.
//
// What liblzma makes of damage: the six magic bytes are the only place where
// a flip gives "not in XZ format" (code 7); the headers, the index and the
// footer carry CRC32s and the data a CRC64, so any other flip gives "corrupt"
// (code 9), or "truncated" (code 10) where it turns a size or a flag into one
// that asks for bytes the file does not have. Truncation always gives code
// 10. Were a flip to land where the decoder does not notice it, the data
// would decode whole, and the only outcome accepted then is the full
// passing result; whatever the decoder notices fails the run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "tolp_mem_run.h"

namespace {

constexpr size_t kPiece = 8192; // the decoder's output buffer
constexpr int kRunTimeout = 60;

const std::string kNotXz = "Decompression decoder error: Input not in XZ format (code 7)\n";
const std::string kCorrupt = "Decompression decoder error: Compressed data is corrupt (code 9)\n";
const std::string kTruncated =
    "Decompression decoder error: Compressed data is truncated or otherwise corrupt (code 10)\n";

struct Decoded {
    bool ok;          // what tolp_uncompress told its caller
    std::string line; // what the decoder printed on standard output
    std::string out;  // what reached file 0
};

// A seed for the flip positions; TOLP_CORRUPT_SEED picks another.
uint64_t flip_seed() {
    const char *s = getenv("TOLP_CORRUPT_SEED");
    return s ? strtoull(s, nullptr, 10) : 20240611;
}

struct Flip {
    size_t pos;
    int bit;
};

std::string flipped(const std::string &xz, Flip f) {
    std::string y = xz;
    y[f.pos] = static_cast<char>(y[f.pos] ^ (1 << f.bit));
    return y;
}

class CorruptInput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // 12 KiB of text: more than one output buffer, so a failure can come
        // after a full piece was flushed.
        text_ = new std::string(text_bytes(12 * 1024, 17));
        xz_ = new std::string(xz_reference(*text_, 1));
        make_run_table(4096);
    }
    static void TearDownTestSuite() {
        delete text_;
        delete xz_;
    }

    // The loader's decoding step on `bytes`: file 1 holds them, file 0 is
    // emptied, tolp_uncompress(1, 0) runs with standard output caught.
    static Decoded decode(const std::string &bytes) {
        tolp_mem_reset(tolp_fd, MAX_TOLP_FD, 0);
        load_file(1, bytes);
        tolp_fd[1].open = 0;
        char *text = nullptr;
        size_t len = 0;
        FILE *mem = open_memstream(&text, &len);
        FILE *saved = stdout;
        stdout = mem;
        bool ok = tolp_uncompress(1, 0);
        stdout = saved;
        fclose(mem);
        Decoded d{ok, std::string(text, len), file_bytes(0)};
        free(text);
        // The caller is told of a failure exactly when a line says so.
        EXPECT_EQ(d.ok, d.line.empty()) << d.line;
        return d;
    }

    // A failed decode keeps only whole flushed pieces, which are never all
    // of the data, so the loader's digest check must fail.
    static void expect_failed_decode(const Decoded &d) {
        EXPECT_EQ(d.out.size() % kPiece, 0u);
        EXPECT_LT(d.out.size(), text_->size());
        unsigned char got[64];
        tolp_mem_sum(&tolp_fd[0], got, 512);
        EXPECT_NE(to_hex(got, 64), sha512_hex(*text_));
    }

    // Flips: every bit of the first and last 32 bytes (stream header, block
    // header, index, footer) and 300 seeded ones anywhere.
    static std::vector<Flip> flips(uint64_t seed) {
        std::vector<Flip> v;
        size_t n = xz_->size();
        for (size_t pos = 0; pos < n; pos++)
            if (pos < 32 || pos >= n - 32)
                for (int bit = 0; bit < 8; bit++) v.push_back({pos, bit});
        std::mt19937_64 rng(seed);
        for (int i = 0; i < 300; i++) v.push_back({static_cast<size_t>(rng() % n), static_cast<int>(rng() % 8)});
        return v;
    }

    static std::string *text_;
    static std::string *xz_;
};

std::string *CorruptInput::text_;
std::string *CorruptInput::xz_;

TEST_F(CorruptInput, EveryTruncationIsReportedAsTruncated) {
    for (size_t len = 0; len < xz_->size(); len++) {
        SCOPED_TRACE("first " + std::to_string(len) + " of " + std::to_string(xz_->size()) + " bytes");
        Decoded d = decode(xz_->substr(0, len));
        ASSERT_EQ(d.line, kTruncated);
        // Cut data is still the data, as far as it goes.
        ASSERT_EQ(d.out, text_->substr(0, d.out.size()));
        expect_failed_decode(d);
    }
}

TEST_F(CorruptInput, EverySingleBitFlipIsDetectedOrChangesNothing) {
    uint64_t seed = flip_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (TOLP_CORRUPT_SEED)");
    for (Flip f : flips(seed)) {
        SCOPED_TRACE("byte " + std::to_string(f.pos) + " bit " + std::to_string(f.bit));
        Decoded d = decode(flipped(*xz_, f));
        if (d.line.empty()) {
            ASSERT_EQ(d.out, *text_) << "decoded silently to other data";
            continue;
        }
        if (f.pos < 6)
            ASSERT_EQ(d.line, kNotXz);
        else
            ASSERT_TRUE(d.line == kCorrupt || d.line == kTruncated) << d.line;
        expect_failed_decode(d);
    }
}

// Whole runs of the built program, on samples of the damage above.
class CorruptRuns : public CorruptInput {
protected:
    // What a run on `bytes` must print: the decoder's line and sizes on
    // standard output, the loader's digest mismatch on standard error.
    static void expect_failing_run(const RunResult &r, const std::string &path, const std::string &bytes) {
        Decoded d = decode(bytes);
        ASSERT_FALSE(d.line.empty());
        EXPECT_EQ(r.signal, 0);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "TOLP XZ driver: input=" + path + " insize=1\nLoading Input Data\n" + d.line +
                             "Compressed size: " + std::to_string(bytes.size()) +
                             "; Uncompressed size: " + std::to_string(d.out.size()) + "\n");
        std::string want = sha512_hex(*text_), got = sha512_hex(d.out);
        size_t i = 0;
        while (i < 63 && want.compare(2 * i, 2, got, 2 * i, 2) == 0) i++;
        EXPECT_EQ(r.err, "Hash mismatch at " + std::to_string(i) + ": '" + want.substr(2 * i, 2) +
                             "' (expected) != '" + got.substr(2 * i, 2) + "' (generated)\n" +
                             "Computed SHA-512 sum for decompressed input did not match expected\n" +
                             "  Generated: " + got + "\n   Expected: " + want + "\n");
    }

    static RunResult run(const std::string &path) {
        return run_tolp({path, "1", sha512_hex(*text_), "1", "2"}, {}, kRunTimeout);
    }
};

TEST_F(CorruptRuns, TruncatedFilesFailTheRun) {
    TempDir dir;
    size_t n = xz_->size();
    for (size_t len : {size_t{0}, size_t{1}, size_t{5}, size_t{12}, n / 2, n - 1}) {
        SCOPED_TRACE("first " + std::to_string(len) + " bytes");
        std::string bytes = xz_->substr(0, len);
        std::string path = dir.write("cut.xz", bytes);
        expect_failing_run(run(path), path, bytes);
    }
}

TEST_F(CorruptRuns, FlippedFilesFailTheRunOrPassWhole) {
    TempDir dir;
    uint64_t seed = flip_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (TOLP_CORRUPT_SEED)");
    std::vector<Flip> all = flips(seed);
    std::vector<Flip> sample = {{0, 0}, {6, 3}};        // magic, stream flags
    for (size_t i = all.size() - 6; i < all.size(); i++) // seeded ones
        sample.push_back(all[i]);
    std::string path = dir.path() + "/flipped.xz";
    RunResult passing;
    for (Flip f : sample) {
        SCOPED_TRACE("byte " + std::to_string(f.pos) + " bit " + std::to_string(f.bit));
        std::string bytes = flipped(*xz_, f);
        dir.write("flipped.xz", bytes);
        RunResult r = run(path);
        if (decode(bytes).ok) {
            // The decoder did not notice the flip: the run must be exactly
            // the run on the undamaged file. A flip it notices fails the run
            // whatever the digest says.
            if (passing.status != 0) {
                dir.write("flipped.xz", *xz_);
                passing = run(path);
                ASSERT_EQ(passing.status, 0);
            }
            EXPECT_EQ(r.out, passing.out);
            EXPECT_EQ(r.err, passing.err);
            continue;
        }
        expect_failing_run(r, path, bytes);
    }
}

TEST_F(CorruptRuns, WrongMagicAndEmptyFileFailTheRun) {
    TempDir dir;
    std::string wrong = *xz_;
    wrong.replace(0, 6, std::string("\x1f\x8b\x08\x00\x00\x00", 6)); // gzip's
    for (const std::string &bytes : {wrong, std::string()}) {
        SCOPED_TRACE(bytes.empty() ? "empty file" : "wrong magic");
        std::string path = dir.write("bad.xz", bytes);
        expect_failing_run(run(path), path, bytes);
        EXPECT_EQ(decode(bytes).line, bytes.empty() ? kTruncated : kNotXz);
    }
}

TEST_F(CorruptRuns, DirectoryAsInputIsAReadError) {
    TempDir dir;
    RunResult r = run(dir.path());
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "TOLP XZ driver: input=" + dir.path() + " insize=1\nLoading Input Data\n");
    EXPECT_EQ(r.err, "Error reading from " + dir.path() + ": Is a directory\n");
}

// Root reads a file of mode 000 all the same, so as root the program runs
// under setpriv without the two capabilities that override file modes.
TEST_F(CorruptRuns, UnreadableFileCannotBeOpened) {
    TempDir dir;
    std::string path = dir.write("locked.xz", *xz_);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    std::vector<std::string> args = {path, "1", sha512_hex(*text_), "1", "2"};
    RunResult r;
    if (geteuid() != 0) {
        r = run_tolp(args, {}, kRunTimeout);
    } else {
        const std::string setpriv = "/usr/bin/setpriv";
        const std::vector<std::string> drop = {"--inh-caps=-dac_override,-dac_read_search",
                                               "--bounding-set=-dac_override,-dac_read_search", "--"};
        std::vector<std::string> probe = drop;
        probe.insert(probe.end(), {"/bin/cat", path});
        if (access(setpriv.c_str(), X_OK) != 0 || run_program(setpriv, probe).status != 1)
            GTEST_SKIP() << "running as root, and setpriv cannot drop the capabilities that let root "
                            "read a file of mode 000";
        std::vector<std::string> cmd = drop;
        cmd.push_back(tolp_path());
        cmd.insert(cmd.end(), args.begin(), args.end());
        r = run_program(setpriv, cmd, {}, kRunTimeout);
    }
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "TOLP XZ driver: input=" + path + " insize=1\nLoading Input Data\n");
    EXPECT_EQ(r.err, "Can't open file " + path + ": Permission denied\n");
}

} // namespace
