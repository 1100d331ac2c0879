// The memory rule and the limits the run holds itself to, as a harness
// meets them: the rule tool's arguments and its JSON, a decompression bomb,
// an input that asks for a large dictionary, a process squeezed after
// start-up, and whole runs in a memory cgroup a little above the rule's
// need, which must pass.
#include <gtest/gtest.h>

#include <omp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "tolp_mem_limit.h"
#include "tolp_mem_run.h"

namespace {

constexpr int64_t kMiB = 1048576;

std::string rule_tool() { return tolp_path().substr(0, tolp_path().rfind('/')) + "/tolp_memory_rule"; }

// n zero bytes through liblzma's encoder at level 0, a piece at a time: a
// few KiB of .xz per 100 MiB of data.
std::string xz_of_zeros(size_t n) {
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_easy_encoder(&strm, 0, LZMA_CHECK_CRC64), LZMA_OK);
    std::string zeros(kMiB, '\0'), out;
    unsigned char buf[65536];
    size_t fed = 0;
    lzma_ret rc;
    do {
        if (strm.avail_in == 0 && fed < n) {
            size_t k = n - fed < zeros.size() ? n - fed : zeros.size();
            strm.next_in = reinterpret_cast<const uint8_t *>(zeros.data());
            strm.avail_in = k;
            fed += k;
        }
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        rc = lzma_code(&strm, fed < n || strm.avail_in ? LZMA_RUN : LZMA_FINISH);
        out.append(reinterpret_cast<char *>(buf), sizeof buf - strm.avail_out);
    } while (rc == LZMA_OK);
    EXPECT_EQ(rc, LZMA_STREAM_END);
    lzma_end(&strm);
    return out;
}

// The one-block .xz file `xz` (made by the stream encoder: a 12-byte block
// header without sizes) with its LZMA2 dictionary byte set to `dict`: the
// data decodes as before, but its decoder asks for that dictionary.
std::string claiming_dictionary(std::string xz, uint8_t dict) {
    const size_t header = LZMA_STREAM_HEADER_SIZE;
    EXPECT_EQ(static_cast<uint8_t>(xz[header]), 0x02); // (2 + 1) x 4 bytes
    EXPECT_EQ(static_cast<uint8_t>(xz[header + 2]), LZMA_FILTER_LZMA2);
    xz[header + 4] = static_cast<char>(dict);
    uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t *>(xz.data()) + header, 8, 0);
    for (int i = 0; i < 4; i++) xz[header + 8 + i] = static_cast<char>(crc >> (8 * i));
    return xz;
}

std::string need_text(int64_t size, const std::vector<uint32_t> &presets, uint64_t loader_decoder) {
    char buf[40];
    return tolp_u128_text(tolp_run_need(size, presets.data(), static_cast<int>(presets.size()),
                                        omp_get_max_threads(), loader_decoder)
                              .total,
                          buf);
}

bool full_match(const std::string &text, const std::string &regex) {
    return testing::internal::RE::FullMatch(text, regex);
}

// The number after "key": in the JSON text j, from offset `from` on;
// UINT64_MAX when there is none.
uint64_t json_number(const std::string &j, const std::string &key, size_t from = 0) {
    size_t at = j.find("\"" + key + "\": ", from);
    if (at == std::string::npos) return UINT64_MAX;
    at += key.size() + 4;
    size_t end = j.find_first_not_of("0123456789", at);
    if (end == at) return UINT64_MAX;
    return std::stoull(j.substr(at, end - at));
}

TEST(MemoryRuleTool, TakesOnlyTheSizesAndLevelsTheDriverTakes) {
    const std::string usage = "usage: " + rule_tool() + " [--json] [--input FILE] <size MiB> [level ...]\n";
    struct Bad {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{}, usage},
        {{"-5"}, usage},
        {{"abc"}, usage},
        {{"0"}, usage},
        {{"--bogus", "1"}, usage},
        {{"--input"}, usage},
        {{"1", "z"}, rule_tool() + ": level 'z' is not a digit with an optional e\n" + usage},
        {{"1", "--json"}, rule_tool() + ": level '--json' is not a digit with an optional e\n" + usage},
        {{"9000000000000"},
         "Error: input size 9000000000000 MiB is too large: its byte count does not fit in 64 bits\n"},
        {{"--json", "8796093022207"},
         "Error: input size 8796093022207 MiB is too large: its memory need does not fit in 64 bits\n"},
        {{"--input", "/nonexistent.xz", "1"},
         rule_tool() + ": the decoder's need of /nonexistent.xz cannot be read from its first block header\n"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(testing::PrintToString(b.args));
        RunResult r = run_program(rule_tool(), b.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, b.err);
    }
    // As the driver reads them: "1x" is level 1, "12abc" is 12 MiB.
    RunResult r = run_program(rule_tool(), {"12abc", "1x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nlevel 1 chunk 4194304 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ntotal " + need_text(12 * kMiB, {1}, 0) + "\n"), std::string::npos) << r.out;
}

// The JSON is one object on one line whose parts add up to its total, the
// total of the text output and of the refusal's count.
TEST(MemoryRuleTool, JsonIsOneLineWhosePartsAddUpToTheTotal) {
    const std::string bundled = std::string(TOLP_SOURCE_DIR) + "/data/tolp-default-input.xz";
    RunResult r = run_program(rule_tool(), {"--json", "--input", bundled, "100", "1x", "6", "3e"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1);
    const std::string &j = r.out;
    auto number = [&](const std::string &key, size_t from = 0) { return json_number(j, key, from); };
    EXPECT_EQ(number("size_mib"), 100u);
    EXPECT_EQ(number("size_bytes"), 100u * kMiB);
    EXPECT_EQ(number("threads"), static_cast<uint64_t>(omp_get_max_threads()));
    // The bundled input was made with a 64 MiB dictionary.
    EXPECT_EQ(number("loader_decoder"), tolp_file_decoder_need(bundled.c_str()));
    EXPECT_GT(number("loader_decoder"), 64u * kMiB);
    const uint64_t total = number("total");
    EXPECT_EQ(std::to_string(total), need_text(100 * kMiB, {1, 6, 3 | LZMA_PRESET_EXTREME},
                                               tolp_file_decoder_need(bundled.c_str())));
    size_t parts = j.find("\"parts\": {");
    ASSERT_NE(parts, std::string::npos);
    uint64_t sum = 0;
    for (const char *k : {"file0", "file1", "file2", "overhead", "digest_copy", "peak"}) sum += number(k, parts);
    EXPECT_EQ(sum, total);
    EXPECT_NE(j.find("{\"arg\": \"1x\", \"level\": \"1\", \"preset\": 1, \"chunk\": 4194304, \"chunks\": 25, "),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("{\"arg\": \"3e\", \"level\": \"3e\", \"preset\": 2147483651, "), std::string::npos) << j;
    EXPECT_NE(j.find("\"peak_level\": \"6\""), std::string::npos) << j;
    // The level that sets the peak needs the whole total.
    size_t six = j.find("{\"arg\": \"6\"");
    EXPECT_EQ(number("need", six), total);

    RunResult text = run_program(rule_tool(), {"--input", bundled, "100", "1x", "6", "3e"});
    EXPECT_NE(text.out.find("\ntotal " + std::to_string(total) + "\n"), std::string::npos) << text.out;
    RunResult none = run_program(rule_tool(), {"--json", "1"});
    EXPECT_NE(none.out.find("\"levels\": [], "), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("\"peak_level\": null"), std::string::npos) << none.out;
}

struct Fixtures {
    TempDir dir;
    std::string text, text_xz, text_sha;    // 1 MiB of text at level 0
    std::string random_xz, random_sha;      // 3 MiB of random bytes
    std::string bomb_xz, bomb_sha;          // 256 MiB of zeros
    std::string big_dict_xz, huge_dict_xz;  // the text, asking for 256 MiB and 1 GiB
    // The text at level 0, then the random bytes in a stream whose header
    // asks for a 64 MiB dictionary, as xz -9 writes: the first stream tells
    // the loader nothing of the second's need.
    std::string two_streams_xz, two_streams_sha;
    Fixtures() {
        text = text_bytes(kMiB, 7);
        text_xz = dir.write("text.xz", xz_reference(text, 0));
        text_sha = sha512_hex(text);
        std::string random = random_bytes(3 * kMiB, 9);
        random_xz = dir.write("random.xz", xz_reference(random, 0));
        random_sha = sha512_hex(random);
        bomb_xz = dir.write("bomb.xz", xz_of_zeros(256 * kMiB));
        bomb_sha = sha512_hex(std::string(256 * kMiB, '\0'));
        big_dict_xz = dir.write("dict256.xz", claiming_dictionary(xz_reference(text, 0), 32));
        huge_dict_xz = dir.write("dict1g.xz", claiming_dictionary(xz_reference(text, 0), 36));
        two_streams_xz = dir.write("two.xz", xz_reference(text, 0) + xz_stored(random, 64 * kMiB));
        two_streams_sha = sha512_hex(text + random);
    }
};

const Fixtures &fixtures() {
    static const Fixtures *f = new Fixtures;
    return *f;
}

// A bomb is decompressed whole, for its digest, and kept only as far as the
// size needs: the run passes on a correct digest of all 256 MiB, and fails
// on the digest of the bytes it keeps.
TEST(LoaderMemory, ABombIsDigestedWholeAndKeptToTheSize) {
    const Fixtures &f = fixtures();
    RunResult r = run_tolp({f.bomb_xz, "1", f.bomb_sha, "-1", "-1", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Uncompressed size: 268435456\nSHA-512 of decompressed data compared successfully!\n"
                         "Decompressed data too large; truncating to requested size 1048576\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Tested 1 MiB buffer: OK!\n"), std::string::npos) << r.out;

    RunResult kept = run_tolp({f.bomb_xz, "1", sha512_hex(std::string(kMiB, '\0')), "-1", "-1"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("Computed SHA-512 sum for decompressed input did not match expected\n"
                            "  Generated: " + f.bomb_sha + "\n"),
              std::string::npos)
        << kept.err;
}

// An input whose decoder asks for more than the process may use ends with
// a line about memory and status 1, never with a digest mismatch: refused at
// start-up when its header can be read there, by liblzma's limit at load
// when it comes through a pipe and asks for more than the rule counted.
TEST(LoaderMemory, ALargeDictionaryIsAMemoryLimitNeverAWrongDigest) {
    if (under_sanitizer()) GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limits allow";
    if (!address_space_limit_binds()) GTEST_SKIP() << "address-space limits do not bind here (user-mode emulation)";
    const Fixtures &f = fixtures();
    const uint64_t decoder = tolp_file_decoder_need(f.huge_dict_xz.c_str());
    EXPECT_GT(decoder, 1024u * kMiB);

    // Without a limit it is a good input, however it comes.
    RunResult free_run = run_tolp({f.huge_dict_xz, "1", f.text_sha, "-1", "-1"});
    EXPECT_EQ(free_run.status, 0) << free_run.err;
    RunResult free_pipe = run_in_shell("cat '" + f.huge_dict_xz + "' | exec \"$0\" \"$@\"",
                                       {"/dev/stdin", "1", f.text_sha, "-1", "-1"});
    EXPECT_EQ(free_pipe.status, 0) << free_pipe.err;

    const std::string limit = "ulimit -v 900000 && ";
    RunResult file = run_in_shell(limit + "exec \"$0\" \"$@\"", {f.huge_dict_xz, "1", f.text_sha, "-1", "-1"});
    EXPECT_EQ(file.signal, 0);
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.out, "TOLP XZ driver: input=" + f.huge_dict_xz + " insize=1\n");
    char buf[40];
    const std::string need = tolp_u128_text(
        tolp_run_need(kMiB, nullptr, 0, omp_get_max_threads(), decoder).total + thread_stacks_bytes(), buf);
    EXPECT_TRUE(full_match(file.err, "Error: input size 1 MiB needs " + need +
                                         " bytes of memory, but this process may use [0-9]+ bytes "
                                         "\\(address-space limit\\)\n"))
        << file.err;

    // Through a pipe its header is not read at start-up: the rule counts
    // the bound of xz's presets, and the decoder that asks for more is held
    // to what the process may really have: here the limit, all of it.
    RunResult pipe = run_in_shell(limit + "cat '" + f.huge_dict_xz + "' | exec \"$0\" \"$@\"",
                                  {"/dev/stdin", "1", f.text_sha, "-1", "-1"});
    EXPECT_EQ(pipe.signal, 0);
    EXPECT_EQ(pipe.status, 1);
    EXPECT_EQ(pipe.out, "TOLP XZ driver: input=/dev/stdin insize=1\nLoading Input Data\n");
    EXPECT_TRUE(full_match(pipe.err, "tolp_mem_load: /dev/stdin needs [0-9]+ bytes of memory to decompress, " +
                                         std::to_string(decoder - 65536) + " of them for its decoder, "
                                         "but this process may use " + std::to_string(900000 * 1024) +
                                         " bytes \\(address-space limit\\)\n"))
        << pipe.err;
}

// A later stream that needs more than the first (xz -0, then xz -9's
// 64 MiB dictionary) is a good input: counted at start-up when the file is
// given by path, taken at load when it comes through a pipe.
TEST(LoaderMemory, ALaterStreamThatNeedsMoreIsALoadableInput) {
    const Fixtures &f = fixtures();
    EXPECT_GT(tolp_file_decoder_need(f.two_streams_xz.c_str()), 64 * kMiB);
    EXPECT_LT(tolp_file_decoder_need(f.text_xz.c_str()), 2 * kMiB);
    const std::vector<std::string> rest = {"4", f.two_streams_sha, "-1", "-1", "0"};
    std::vector<std::string> path = {f.two_streams_xz}, pipe = {"/dev/stdin"};
    path.insert(path.end(), rest.begin(), rest.end());
    pipe.insert(pipe.end(), rest.begin(), rest.end());
    for (const RunResult &r : {run_tolp(path), run_in_shell("cat '" + f.two_streams_xz + "' | exec \"$0\" \"$@\"", pipe)}) {
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Uncompressed size: 4194304\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Tested 4 MiB buffer: OK!\n"), std::string::npos) << r.out;
    }
}

// Memory another process takes after start-up: the run's address space is
// cut down while it waits for its input (a FIFO), to what it holds and
// 256 MiB more. Level 0 still fits and passes; level 9 is refused before
// it starts, with the refusal line, not killed in it.
TEST(LevelCheck, ARunSqueezedAfterStartUpIsRefusedBeforeTheLevel) {
    if (under_sanitizer()) GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limits allow";
    if (!address_space_limit_binds()) GTEST_SKIP() << "address-space limits do not bind here (user-mode emulation)";
    const Fixtures &f = fixtures();
    std::string fifo = f.dir.path() + "/fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    const std::string shell =
        "\"$0\" \"$@\" & pid=$!; exec 3>'" + fifo + "'; "
        "vm=$(awk '/^VmSize:/ {print $2}' /proc/$pid/status); "
        "prlimit --pid $pid --as=$(( (vm + 262144) * 1024 )) || exit 9; "
        "cat '" + f.text_xz + "' >&3; exec 3>&-; wait $pid";
    RunResult r = run_in_shell(shell, {fifo, "1", f.text_sha, "-1", "-1", "0", "9"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Tested 1 MiB buffer: OK!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("level 9"), std::string::npos) << r.out;
    tolp_level_need_t nine;
    ASSERT_TRUE(tolp_level_need(9, kMiB, omp_get_max_threads(), &nine));
    EXPECT_TRUE(full_match(r.err.substr(r.err.rfind("Error:")),
                           "Error: input size 1 MiB at level 9 needs [0-9]+ bytes of memory, but this "
                           "process may use [0-9]+ bytes \\(address-space limit\\)\n"))
        << r.err;
}

// Under an address-space or data-size limit from 90 % to 200 % of the rule,
// on one thread and on many, a run either passes or is refused at start-up
// with the limit's line, before anything is allocated: never an allocation
// that fails later, nor a later level refused, when no limit changed. The
// threads' stacks count there, and their malloc arenas are not made.
TEST(AddressSpaceRule, UnderAnAddressSpaceOrDataLimitARunPassesOrIsRefusedAtStartUp) {
    if (under_sanitizer()) GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limits allow";
    if (!address_space_limit_binds()) GTEST_SKIP() << "address-space limits do not bind here (user-mode emulation)";
    const Fixtures &f = fixtures();
    const std::vector<std::string> args = {f.text_xz, "8", f.text_sha, "-1", "-1", "0", "1"};
    const std::string banner = "TOLP XZ driver: input=" + f.text_xz + " insize=8\n";
    struct Limit {
        const char *flag, *source;
    } limits[] = {{"-v", "address-space limit"}, {"-d", "data-size limit"}};
    for (const char *threads : {"1", "15"}) {
        RunResult rule = run_program(rule_tool(), {"--json", "--input", f.text_xz, "8", "0", "1"},
                                     {{"OMP_NUM_THREADS", threads}});
        const uint64_t need = json_number(rule.out, "total");
        ASSERT_NE(need, UINT64_MAX) << rule.out;
        // The scan's top limit must be the one that binds.
        if (tolp_mem_limit_live({}).bytes < 2 * need)
            GTEST_SKIP() << "less memory is available here than twice the run's need";
        for (const Limit &l : limits) {
            int passed = 0;
            // Closest above the rule and the stacks, what a level left
            // behind decides: 118 % to 122 % on 15 threads.
            for (int percent : {90, 106, 112, 118, 120, 122, 125, 150, 200}) {
                const uint64_t kib = need / 100 * static_cast<uint64_t>(percent) / 1024;
                SCOPED_TRACE(std::string("ulimit ") + l.flag + " " + std::to_string(kib) + " (" +
                             std::to_string(percent) + " % of the rule) on " + threads + " threads");
                RunResult r = run_in_shell("export OMP_NUM_THREADS=" + std::string(threads) + "; ulimit " + l.flag +
                                               " " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                           args);
                EXPECT_EQ(r.signal, 0);
                if (r.status == 0) {
                    passed++;
                    continue;
                }
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, banner);
                EXPECT_TRUE(full_match(r.err, "Error: input size 8 MiB at level [01] needs [0-9]+ bytes of memory, "
                                              "but this process may use [0-9]+ bytes \\(" +
                                                  std::string(l.source) + "\\)\n"))
                    << r.err;
            }
            EXPECT_GT(passed, 0) << "not one run passed under ulimit " << l.flag << " on " << threads << " threads";
        }
    }
}

// Why no child memory cgroup can be made here; empty where one can.
std::string no_child_cgroup() {
    ChildCgroup probe(UINT64_MAX / 2);
    return probe.dir().empty() ? probe.why_not() : "";
}

// A whole run the cgroup tests give: its input, digest, size and levels.
struct CgroupCase {
    const char *name;
    std::string xz, sha, size;
    std::vector<std::string> levels;
};

// Whole runs in a memory cgroup whose limit is the rule's need + 2 %: each
// passes, with the output of the same run without a limit.
TEST(RuleInACgroup, RunsPassInACgroupALittleAboveTheirNeed) {
    if (under_sanitizer()) GTEST_SKIP() << "the rule counts this program's memory, not a sanitizer's";
    if (std::string why = no_child_cgroup(); !why.empty())
        GTEST_SKIP() << "no writable memory cgroup on this machine: " << why;
    const Fixtures &f = fixtures();
    const CgroupCase cases[] = {
        {"text at level 0", f.text_xz, f.text_sha, "1", {"0"}},
        {"incompressible data at levels 0 and 1", f.random_xz, f.random_sha, "8", {"0", "1"}},
        {"a bomb", f.bomb_xz, f.bomb_sha, "1", {"0"}},
        {"a 256 MiB dictionary", f.big_dict_xz, f.text_sha, "1", {"0"}},
    };
    for (const CgroupCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {c.xz, c.size, c.sha, "-1", "-1"};
        args.insert(args.end(), c.levels.begin(), c.levels.end());
        std::vector<std::string> tool_args = {"--json", "--input", c.xz, c.size};
        tool_args.insert(tool_args.end(), c.levels.begin(), c.levels.end());
        RunResult rule = run_program(rule_tool(), tool_args);
        const uint64_t need = json_number(rule.out, "total");
        ASSERT_NE(need, UINT64_MAX) << rule.out;

        RunResult bare = run_tolp(args);
        ASSERT_EQ(bare.status, 0) << bare.err;
        ChildCgroup cg(need + need / 50);
        ASSERT_FALSE(cg.dir().empty()) << cg.why_not();
        RunResult r = run_in_shell("echo $$ > '" + cg.dir() + "/cgroup.procs' && exec \"$0\" \"$@\"", args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, bare.out);
    }
}

// Inputs the first stream says too little of, in a cgroup at the rule's
// need + 2 %, as a harness gives them: the two streams, and incompressible
// data whose .xz is longer than one read piece (file 1 once doubled to hold
// its last bytes), each by path and through a pipe. The rule of each way is
// what tolp counts for it: the file's streams and length by path, the bound
// of xz's presets and the size through a pipe. Each passes with the output
// of the run without a limit.
TEST(RuleInACgroup, InputsPassByPathAndThroughAPipeALittleAboveTheirNeed) {
    if (under_sanitizer()) GTEST_SKIP() << "the rule counts this program's memory, not a sanitizer's";
    if (std::string why = no_child_cgroup(); !why.empty())
        GTEST_SKIP() << "no writable memory cgroup on this machine: " << why;
    const Fixtures &f = fixtures();
    std::vector<CgroupCase> cases = {
        {"two streams, the second asking for 64 MiB", f.two_streams_xz, f.two_streams_sha, "4", {"0"}}};
    // 256 MiB of random bytes, whose .xz is 12 KiB longer than the data and
    // so longer than file 1 at size 256, and than one read piece. Under
    // user-mode emulation (where address-space limits do not bind) its
    // digests alone take a minute: left out there.
    TempDir dir;
    if (address_space_limit_binds()) {
        const std::string big = random_bytes(256 * kMiB, 11);
        const std::string big_xz = dir.write("big.xz", xz_stored(big));
        ASSERT_GT(tolp_file_length(big_xz.c_str()), TOLP_READ_PIECE);
        cases.push_back({"incompressible data longer than a read piece", big_xz, sha512_hex(big), "256", {}});
    }
    for (const CgroupCase &c : cases) {
        std::vector<std::string> rest = {c.size, c.sha, "-1", "-1"};
        rest.insert(rest.end(), c.levels.begin(), c.levels.end());
        std::vector<std::string> path_args = {c.xz}, pipe_args = {"/dev/stdin"};
        path_args.insert(path_args.end(), rest.begin(), rest.end());
        pipe_args.insert(pipe_args.end(), rest.begin(), rest.end());
        RunResult bare = run_tolp(path_args);
        ASSERT_EQ(bare.status, 0) << c.name << ": " << bare.err;
        const std::string after_banner = bare.out.substr(bare.out.find('\n') + 1);
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pipe ? ", through a pipe" : ", by path"));
            std::vector<std::string> tool_args = {"--json"};
            if (!pipe) tool_args.insert(tool_args.end(), {"--input", c.xz});
            tool_args.push_back(c.size);
            tool_args.insert(tool_args.end(), c.levels.begin(), c.levels.end());
            const uint64_t need = json_number(run_program(rule_tool(), tool_args).out, "total");
            ASSERT_NE(need, UINT64_MAX);
            ChildCgroup cg(need + need / 50);
            ASSERT_FALSE(cg.dir().empty()) << cg.why_not();
            const std::string enter = "echo $$ > '" + cg.dir() + "/cgroup.procs' && ";
            RunResult r = pipe ? run_in_shell(enter + "cat '" + c.xz + "' | exec \"$0\" \"$@\"", pipe_args)
                               : run_in_shell(enter + "exec \"$0\" \"$@\"", path_args);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "TOLP XZ driver: input=" + (pipe ? std::string("/dev/stdin") : c.xz) +
                                 " insize=" + c.size + "\n" + after_banner);
        }
    }
}

} // namespace
