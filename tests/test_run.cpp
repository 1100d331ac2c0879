// Whole runs of the built program, compared as a harness compares them:
// standard output to the byte, standard error to the byte except the
// thread-count line (which depends on the machine), and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr int64_t kMiB = 1048576;

// Looks up the chunk size in bytes for a level. The level must be 0 to 9, since it indexes the
// table unchecked. Level 6, for instance, gives 25 MiB. The extreme flag plays no part. Both the
// expected compressed length and the expected standard error lines are worked out from this table,
// so it has to agree with the program's own chunk sizes.
int64_t chunk_size_of(int level) {
    static const int64_t mib[] = {1, 4, 7, 13, 13, 25, 25, 49, 97, 193};
    return mib[level] * kMiB;
}

// The compressed length our compressor must produce: one reference stream
// per chunk.
int64_t compressed_length(const std::string &data, int level, bool extreme) {
    int64_t chunk = chunk_size_of(level);
    uint32_t preset = static_cast<uint32_t>(level) | (extreme ? LZMA_PRESET_EXTREME : 0u);
    // The check is stored in the stream, 8 bytes for CRC64 and 32 for SHA-256, so using the wrong
    // one would already throw the expected length off.
    lzma_check check = extreme ? LZMA_CHECK_SHA256 : LZMA_CHECK_CRC64;
    int64_t total = 0;
    // The last chunk may be short, as substr stops at the end of the data. 3 MiB at level 0 makes
    // three streams of 1 MiB each, while at level 1, with 4 MiB chunks, it makes a single stream.
    for (size_t off = 0; off < data.size(); off += static_cast<size_t>(chunk))
        total += static_cast<int64_t>(
            xz_reference(data.substr(off, static_cast<size_t>(chunk)), preset, check).size());
    return total;
}

// What one run is given and should print.
struct Input {
    std::string path;     // the .xz file
    std::string digest;   // SHA-512 of its decompressed content
    int64_t xz_size;      // its length on disk
    int64_t raw_size;     // decompressed length
    std::string raw;      // the decompressed content
};

// Builds an input file and the facts a run prints about it. The digest is taken over the raw
// content and not over the .xz bytes. Preset 1 is used whatever levels the test later asks the
// program for.
Input make_input(const TempDir &dir, const std::string &name, const std::string &raw) {
    std::string xz = xz_reference(raw, 1);
    return {dir.write(name, xz), sha512_hex(raw), static_cast<int64_t>(xz.size()),
            static_cast<int64_t>(raw.size()), raw};
}

// The data every level works on: the input repeated or cut to `mib` MiB.
std::string sized(const std::string &raw, int64_t mib) {
    // Whole copies are appended until the size is reached or passed. The content must not be
    // empty, or the loop would never end.
    std::string out;
    while (static_cast<int64_t>(out.size()) < mib * kMiB) out += raw;
    // Cuts the surplus of the last copy. For 340 KiB of content and 1 MiB wanted, three copies
    // give 1020 KiB, the fourth brings 1360 KiB, and this leaves 1024 KiB.
    out.resize(static_cast<size_t>(mib * kMiB));
    return out;
}

// Standard output up to the first level. `data` must be the sized content that sized() returns,
// because the later digest line covers it, whereas the digest comparison before it covers the
// content as decompressed.
std::string load_stdout(const Input &in, int64_t mib, const std::string &data) {
    std::ostringstream s;
    s << "TOLP XZ driver: input=" << in.path << " insize=" << mib << "\n"
      << "Loading Input Data\n"
      << "Compressed size: " << in.xz_size << "; Uncompressed size: " << in.raw_size << "\n"
      << "SHA-512 of decompressed data compared successfully!\n";
    // Only content strictly longer than the size gets this line; content of exactly the requested
    // size is neither cut nor reported.
    if (in.raw_size > mib * kMiB)
        s << "Decompressed data too large; truncating to requested size " << mib * kMiB << "\n";
    s << "SHA-512 of input file: " << sha512_hex(data) << "\n"
      << "Input data " << mib * kMiB << " bytes in length\n";
    return s.str();
}

// The number and flag say what the program should understand, and `arg` is what it is actually
// handed. They are kept apart so that forms such as "10", which means level 1, can be tested.
struct Level {
    int level;
    bool extreme;
    std::string arg; // as given on the command line
};

// The line of the length test, or nothing when the test is off. With a length of 500, bounds 500
// and 500 give the "is" form, 400 and 600 the "between" form, 501 and 501 the "does not match"
// form, and 1 and 499 the "outside" form. A negative maximum must be replaced by the minimum
// before the call.
std::string length_line(int64_t len, int64_t lo, int64_t hi) {
    std::ostringstream s;
    if (lo <= 0) return "";
    // Bounds in the wrong order can hold no length, so they come out as outside the range.
    bool inside = lo <= len && len <= hi;
    if (inside && lo == hi)
        s << "Compressed data length is " << lo << " bytes in length\n";
    else if (inside)
        s << "Compressed data is between " << lo << " and " << hi << " bytes in length\n";
    else if (lo == hi)
        s << "Compressed data length of " << len << " does not match expected length of " << lo
          << " bytes\n";
    else
        s << "Compressed data length of " << len << " is outside the allowable range of " << lo
          << " to " << hi << " bytes\n";
    return s.str();
}

// Standard output of one level that round-trips. The closing lines are the same whatever
// length_line() returns, because a length outside the range does not fail the level.
std::string level_stdout(const Level &l, int64_t mib, int64_t len, int64_t lo, int64_t hi) {
    std::ostringstream s;
    s << "Compressing Input Data, level " << l.level << (l.extreme ? " (extreme)" : "") << "\n"
      << length_line(len, lo, hi) << "Finished compressing data\n"
      << "Uncompressing previously compressed data\n"
      << "Uncompressed data " << mib * kMiB << " bytes in length\n"
      << "Uncompressed data compared correctly\n"
      << "Tested " << mib << " MiB buffer: OK!\n";
    return s.str();
}

// Standard error of one level, as a pattern: the thread line's count depends
// on the machine's threads; everything else is exact.
std::string level_stderr_regex(const Level &l, int64_t bytes, int64_t len) {
    int64_t chunk = chunk_size_of(l.level);
    std::string work = std::to_string(bytes) + " / " + std::to_string(chunk) + " => ";
    std::ostringstream s;
    // The parentheses hold the two alternatives together; without them the bar would split the
    // whole pattern. In the first the count is exact: 3 MiB at level 0 gives 3145728 / 1048576 +
    // 1, so 4 threads. In the second any number is accepted.
    s << "(work available for up to " << work << (bytes / chunk + 1) << " threads"
      << "|requested threads limited to only those that will do actual work: " << work
      << "[0-9]+)\n"
      << "context size per thread: " << chunk / 1024 << " KB\n"
      << "Compressed data " << len << " bytes in length\n";
    return s.str();
}

struct Expect {
    std::string out;
    std::string err_regex;
};

// The full expected output of a passing run.
Expect passing_run(const Input &in, int64_t mib, const std::vector<Level> &levels, int64_t lo,
                   int64_t hi) {
    std::string data = sized(in.raw, mib);
    Expect e{load_stdout(in, mib, data), ""};
    // Levels add their text in command-line order. With no levels the pattern stays empty, which
    // as a full match demands an empty standard error.
    for (const Level &l : levels) {
        int64_t len = compressed_length(data, l.level, l.extreme);
        e.out += level_stdout(l, mib, len, lo, hi);
        e.err_regex += level_stderr_regex(l, mib * kMiB, len);
    }
    return e;
}

// The bounds go through as given, negative ones included, so the program itself has to interpret
// them.
std::vector<std::string> run_args(const Input &in, int64_t mib, int64_t lo, int64_t hi,
                                  const std::vector<Level> &levels) {
    std::vector<std::string> args = {in.path, std::to_string(mib), in.digest, std::to_string(lo),
                                     std::to_string(hi)};
    for (const Level &l : levels) args.push_back(l.arg);
    return args;
}

// The pattern must match the whole of standard error, so an extra line there fails the test just
// as a missing one does.
void expect_run(const RunResult &r, const Expect &e, int status) {
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, e.out);
    EXPECT_THAT(r.err, testing::MatchesRegex(e.err_regex));
}

// Level 0 has the smallest chunk, 1 MiB, so a run of a few MiB already splits into several
// streams.
const Level kL0{0, false, "0"};

class Run : public testing::Test {
protected:
    // Runs once for the whole suite. The tests share this one input and must only read it; a test
    // that needs other content makes its own directory and file.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Text with a little noise, shorter than a MiB, so that every size
        // repeats it.
        input_ = new Input(make_input(*dir_, "in.xz", text_bytes(300 * 1024, 11) +
                                                          random_bytes(40 * 1024, 5)));
    }
    static void TearDownTestSuite() {
        delete input_;
        delete dir_;
    }
    static TempDir *dir_;
    static Input *input_;
};

TempDir *Run::dir_;
Input *Run::input_;

// At 2 MiB, level 0 makes two streams and level 1 makes one, so both the joined and the single
// case are covered, with either kind of check.
TEST_F(Run, PassesWithPlainAndExtremeLevels) {
    std::vector<Level> levels = {kL0, {1, true, "1e"}};
    RunResult r = run_tolp(run_args(*input_, 2, 1000, 100000000, levels));
    expect_run(r, passing_run(*input_, 2, levels, 1000, 100000000), 0);
}

// The bounds have no effect here, since the length test belongs to a level.
TEST_F(Run, WithoutLevelsLoadsAndStops) {
    RunResult r = run_tolp(run_args(*input_, 1, 1000, 2000, {}));
    expect_run(r, passing_run(*input_, 1, {}, 1000, 2000), 0);
}

// Every row of the length test, around the real compressed length L. A
// length outside the range prints its line and changes nothing else.
TEST_F(Run, LengthTestRows) {
    std::string data = sized(input_->raw, 1);
    // The rows are built from the computed length and not from a fixed number, so they stay on the
    // edges of the test if liblzma's output changes size.
    int64_t len = compressed_length(data, 0, false);
    struct Row {
        const char *name;
        int64_t lo, hi;
    } rows[] = {
        {"equal bounds matching", len, len},
        {"equal bounds not matching", len + 1, len + 1},
        {"range matching", len - 5, len + 5},
        {"range not matching", 1, len - 1},
        {"bounds in the wrong order", len + 10, len - 10},
        {"negative minimum: no test", -1, -1},
        {"negative maximum takes the minimum", len, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RunResult r = run_tolp(run_args(*input_, 1, row.lo, row.hi, {kL0}));
        // Mirrors the program's reading of a negative maximum. The row with bounds len and -1
        // therefore expects the equal-bounds line, while -1 and -1 still has a minimum below 1 and
        // expects no line.
        int64_t hi = row.hi < 0 ? row.lo : row.hi;
        expect_run(r, passing_run(*input_, 1, {kL0}, row.lo, hi), 0);
    }
}

TEST_F(Run, CutsOrRepeatsTheInputToTheRequestedSize) {
    struct Sz {
        const char *name;
        std::string raw;
        int64_t mib;
    } cases[] = {
        {"longer than the size: cut", text_bytes(kMiB + kMiB / 2, 2), 1},
        {"one byte repeated", "x", 1},
        {"repeated, the last copy partial", text_bytes(700 * 1024, 4), 3},
    };
    // The first case also expects the truncation line. In the last, 3 MiB is 3072 KiB: four copies
    // of 700 KiB and 272 KiB of a fifth.
    for (const Sz &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Input in = make_input(dir, "in.xz", c.raw);
        RunResult r = run_tolp(run_args(in, c.mib, 1, 100000000, {kL0}));
        expect_run(r, passing_run(in, c.mib, {kL0}, 1, 100000000), 0);
    }
}

// Large copies of the repetition are shared out among a thread team; the
// last one here is a part copy of 16 MiB.
TEST_F(Run, RepeatsTheInputToTensOfMiB) {
    TempDir dir;
    // The 5 extra bytes keep the copies from starting on MiB boundaries. A copy put in the wrong
    // place would show in the SHA-512 line, so no level is needed.
    Input in = make_input(dir, "in.xz", text_bytes(3 * kMiB + 5, 6));
    RunResult r = run_tolp(run_args(in, 40, 1, 100000000, {}));
    expect_run(r, passing_run(in, 40, {}, 1, 100000000), 0);
}

TEST_F(Run, LevelArgumentForms) {
    // Only the first character names the level, and only a lower-case 'e'
    // second sets the extreme flag.
    std::vector<Level> levels = {
        {1, false, "10"}, {0, false, "0x"}, {0, false, "0E"}, {0, true, "0extreme"}};
    RunResult r = run_tolp(run_args(*input_, 1, 1, 100000000, levels));
    expect_run(r, passing_run(*input_, 1, levels, 1, 100000000), 0);
}

TEST_F(Run, InvalidLevelEndsTheRunAfterTheLevelsBeforeIt) {
    std::string usage = "Usage: " + tolp_path() +
                        " <input filename> <input size> <input raw SHA-512> <compressed minimum> "
                        "<compressed maximum> <compression level, ...>\n";
    {
        SCOPED_TRACE("in the middle");
        // The valid "1" after the bad "x" must leave no trace in the output, which shows that the
        // run stops at the first bad level.
        std::vector<std::string> args = run_args(*input_, 1, 1, 100000000, {kL0});
        args.push_back("x");
        args.push_back("1");
        RunResult r = run_tolp(args);
        Expect e = passing_run(*input_, 1, {kL0}, 1, 100000000);
        // The error and the usage text go to standard output, so the expected standard error stays
        // that of the good level alone.
        e.out += "Error: compression level 'x' is not valid\n" + usage;
        expect_run(r, e, 1);
    }
    // None of these starts with a digit: a leading sign or space is not skipped, and an empty
    // argument is refused as well.
    for (const char *bad : {"e6", "-1", "", " 1"}) {
        SCOPED_TRACE(std::string("level '") + bad + "'");
        std::vector<std::string> args = run_args(*input_, 1, 1, 100000000, {});
        args.push_back(bad);
        RunResult r = run_tolp(args);
        Expect e = passing_run(*input_, 1, {}, 1, 100000000);
        e.out += std::string("Error: compression level '") + bad + "' is not valid\n" + usage;
        expect_run(r, e, 1);
    }
}

TEST_F(Run, SameOutputWhateverTheThreadCount) {
    // Three chunks at level 0, so that the thread count changes the batches.
    std::vector<Level> levels = {kL0};
    // One expectation serves all three runs: the streams depend on the chunks and not on the
    // threads, and only the thread line may vary, within its pattern.
    Expect e = passing_run(*input_, 3, levels, 1, 100000000);
    std::string first_err;
    for (const char *threads : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("OMP_NUM_THREADS=") + threads);
        RunResult r = run_tolp(run_args(*input_, 3, 1, 100000000, levels),
                               {{"OMP_NUM_THREADS", threads}});
        expect_run(r, e, 0);
    }
}

// The .xz bytes of the input, changed in a way that the decoder notices.
struct Damage {
    const char *name;
    std::string (*apply)(const std::string &xz);
    const char *decoder_line; // regex of the decoder's line on standard output
};

TEST_F(Run, InputThatDoesNotDecodeToTheDigestFailsTheRun) {
    std::string xz = read_file(input_->path);
    const Damage cases[] = {
        {"not .xz at all", [](const std::string &) { return std::string("plain text, not xz\n"); },
         "Decompression decoder error: Input not in XZ format \\(code 7\\)\n"},
        {"a byte inside the compressed data changed",
         [](const std::string &x) {
             std::string y = x;
             // Flipping bits with a nonzero mask is sure to change the byte, and the length stays
             // the same. The middle of the file lies in the compressed data, away from the header
             // and the index at its ends.
             y[y.size() / 2] = static_cast<char>(y[y.size() / 2] ^ 0x55);
             return y;
         },
         "Decompression decoder error: Compressed data is corrupt \\(code 9\\)\n"},
        {"truncated",
         [](const std::string &x) { return x.substr(0, x.size() - 20); },
         "Decompression decoder error: Compressed data is truncated or otherwise corrupt "
         "\\(code 10\\)\n"},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string damaged = c.apply(xz);
        std::string path = dir.write("bad.xz", damaged);
        // The digest given is that of the undamaged content, so the run reports a hash mismatch on
        // top of the decoder's line.
        RunResult r = run_tolp({path, "1", input_->digest, "1", "100000000", "0"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        // Output ends after the sizes, without the line that reports a successful comparison. The
        // uncompressed size is left open, as the decoder may have put out part of the data before
        // it stopped.
        std::string out_re = "TOLP XZ driver: input=" + path + " insize=1\n" +
                             "Loading Input Data\n" + c.decoder_line +
                             "Compressed size: " + std::to_string(damaged.size()) +
                             "; Uncompressed size: [0-9]+\n";
        EXPECT_THAT(r.out, testing::MatchesRegex(out_re));
        std::string err_re =
            "Hash mismatch at [0-9]+: '[0-9a-f]{2}' \\(expected\\) != '[0-9a-f]{2}' "
            "\\(generated\\)\n"
            "Computed SHA-512 sum for decompressed input did not match expected\n"
            "  Generated: [0-9a-f]{128}\n"
            "   Expected: " +
            input_->digest + "\n";
        EXPECT_THAT(r.err, testing::MatchesRegex(err_re));
    }
}

TEST_F(Run, ExpectedDigestThatDoesNotMatchFailsBeforeAnyLevel) {
    std::string wrong = input_->digest;
    // Picks a digit that is sure to differ from the real one. Two hex digits make a byte, so digit
    // 10 belongs to byte 5, the position the mismatch message below must name.
    wrong[10] = wrong[10] == '0' ? '1' : '0';
    RunResult r = run_tolp({input_->path, "1", wrong, "1", "100000000", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "TOLP XZ driver: input=" + input_->path + " insize=1\n" +
                         "Loading Input Data\n" + "Compressed size: " +
                         std::to_string(input_->xz_size) + "; Uncompressed size: " +
                         std::to_string(input_->raw_size) + "\n");
    EXPECT_EQ(r.err, "Hash mismatch at 5: '" + wrong.substr(10, 2) + "' (expected) != '" +
                         input_->digest.substr(10, 2) + "' (generated)\n" +
                         "Computed SHA-512 sum for decompressed input did not match expected\n" +
                         "  Generated: " + input_->digest + "\n" + "   Expected: " + wrong +
                         "\n");
}

// A decompression that does not give the data back fails the run, after
// both digests. (Standard output is sent to standard error here so that the
// death test sees both, in the order they are flushed.)
TEST(RoundTrip, DigestMismatchAfterDecompressionFailsTheRun) {
    unsigned char ref[64], got[64];
    for (int i = 0; i < 64; i++) ref[i] = got[i] = static_cast<unsigned char>(i);
    got[3] = 0xee;
    // The anchors are needed because a death test accepts a match anywhere in the child's output;
    // with them nothing may come before or after these lines.
    std::string expected = "^Hash mismatch at 3: '03' \\(expected\\) != 'ee' \\(generated\\)\n"
                           "Computed SHA-512 sum for decompression step did not match expected\n"
                           "  Generated: " + to_hex(got, 64) + "\n"
                           "   Expected: " + to_hex(ref, 64) + "\n$";
    // The statement runs in a child process, so the exit it causes does not keep the equal case
    // below from running.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            check_round_trip(ref, got);
        },
        testing::ExitedWithCode(1), expected);
    // Equal digests: the run goes on, silently.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_round_trip(ref, ref);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Run, UnopenableInputFailsTheRun) {
    TempDir dir;
    // The directory exists and only the file is missing, which fixes the system's error text. The
    // run stops before it prints any sizes.
    std::string missing = dir.path() + "/missing.xz";
    RunResult r = run_tolp({missing, "1", input_->digest, "1", "2", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "TOLP XZ driver: input=" + missing + " insize=1\nLoading Input Data\n");
    EXPECT_EQ(r.err, "Can't open file " + missing + ": No such file or directory\n");
}

TEST_F(Run, EmptyDecompressedDataCannotFillTheSize) {
    TempDir dir;
    // The digest is the right one for empty content, so the run gets past the comparison and fails
    // only when it has to fill the size. The expected text is written out below because sized()
    // cannot work on empty content.
    Input in = make_input(dir, "empty.xz", "");
    RunResult r = run_tolp({in.path, "1", in.digest, "1", "2", "0"});
    EXPECT_EQ(r.signal, 0);
    // Repeating nothing would never reach the size, so an endless fill loop would show up here as
    // a timeout.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tolp_mem_load: " + in.path + " decompresses to no data; cannot fill 1048576 bytes\n");
}

} // namespace
