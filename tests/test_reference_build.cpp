// This build against another build of tolp (TOLP_REFERENCE_TOLP, the path of
// its program): the same command lines give the same standard output and
// error, the same status, and the same compressed bytes (the phase record's
// stream digests). A compiler or its flags change the speed of liblzma and of
// the driver, never the bytes, so a comparison of two builds measures speed
// alone; scripts/test.sh runs this with liblzma built from source against the
// system's library. Skipped when no reference is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The record's stream lines, which carry each level's digest.
std::string stream_lines(const std::string &record) {
    std::istringstream s(record);
    std::string out;
    for (std::string l; std::getline(s, l);)
        if (l.find("\"kind\":\"stream\"") != std::string::npos) out += l + "\n";
    return out;
}

// The output as both builds would print it: pointers masked, and the
// program's own path (argv[0], in the usage line) as "tolp".
std::string comparable(std::string text, const std::string &program) {
    for (size_t at; (at = text.find(program)) != std::string::npos;) text.replace(at, program.size(), "tolp");
    return mask_pointers(text);
}

TEST(ReferenceBuild, SameOutputStatusAndStreamsAsTheReference) {
    const char *reference = getenv("TOLP_REFERENCE_TOLP");
    if (!reference || !*reference) GTEST_SKIP() << "TOLP_REFERENCE_TOLP (another build's tolp) not given";
    ASSERT_EQ(access(reference, X_OK), 0) << reference;

    TempDir dir;
    std::string raw = text_bytes(1048576, 5) + random_bytes(256 * 1024, 6);
    std::string xz = dir.write("in.xz", xz_reference(raw, 1));
    std::string damaged = xz_reference(raw, 1);
    damaged[damaged.size() / 2] ^= 0x55;
    std::string bad = dir.write("damaged.xz", damaged);
    std::string digest = sha512_hex(raw);
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"levels, data repeated to size", {xz, "2", digest, "-1", "-1", "0", "1e", "6", "3e"}},
        {"a length outside the range", {xz, "1", digest, "1", "2", "2"}},
        {"an invalid level after a good one", {xz, "1", digest, "-1", "-1", "0", "x"}},
        {"a digest that does not match", {xz, "1", std::string(128, 'a'), "-1", "-1", "0"}},
        {"damaged input", {bad, "1", digest, "-1", "-1", "0"}},
        {"usage", {xz, "1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string mine_rec = dir.path() + "/mine.jsonl", ref_rec = dir.path() + "/reference.jsonl";
        unlink(mine_rec.c_str());
        unlink(ref_rec.c_str());
        RunResult mine = run_tolp(c.args, {{"OMP_NUM_THREADS", "3"}, {"TOLP_TIMES", mine_rec}});
        RunResult ref = run_program(reference, c.args, {{"OMP_NUM_THREADS", "3"}, {"TOLP_TIMES", ref_rec}});
        EXPECT_EQ(mine.status, ref.status);
        EXPECT_EQ(mine.signal, ref.signal);
        EXPECT_EQ(comparable(mine.out, tolp_path()), comparable(ref.out, reference));
        EXPECT_EQ(comparable(mine.err, tolp_path()), comparable(ref.err, reference));
        EXPECT_EQ(stream_lines(read_file(mine_rec)), stream_lines(read_file(ref_rec)));
    }
}

} // namespace
