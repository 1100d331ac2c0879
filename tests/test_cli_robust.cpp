// Arguments of every shape: empty, very long, negative, beyond 64 bits,
// non-numeric, bytes outside ASCII. Each run of the built program either
// goes on as its command line says or ends with its line and status 1, and
// never by a signal.
//
// Linux hands a program no single argument longer than 128 KiB
// (MAX_ARG_STRLEN), so the long arguments of whole runs are just under that;
// arguments of 1 MiB are given to the driver's start-up in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string kDigest = std::string(128, 'a');
const std::string kMissing = "/nonexistent/input.xz";
constexpr size_t kLongArg = 128 * 1024 - 1;

std::string usage_line() {
    return "Usage: " + tolp_path() +
           " <input filename> <input size> <input raw SHA-512> <compressed minimum> "
           "<compressed maximum> <compression level, ...>";
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

std::string banner(const std::string &name, const std::string &size) {
    return "TOLP XZ driver: input=" + name + " insize=" + size;
}

std::string cant_open(const std::string &name, const std::string &why) {
    return "Can't open file " + name + ": " + why;
}

struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out_first; // first line of standard output ("" when empty)
    std::string err_first; // first line of standard error ("" when empty)
};

void run_cases(const std::vector<Case> &cases, int status) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_tolp(c.args, {}, 120);
        EXPECT_EQ(r.signal, 0);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(first_line(r.out), c.out_first);
        EXPECT_EQ(first_line(r.err), c.err_first);
    }
}

// Command lines that are accepted reach the loader, which cannot open the
// (missing) input: banner first, then the open line, status 1.
TEST(CliRobust, OddArgumentsThatAreAcceptedReachTheLoader) {
    const std::string long_name = std::string("/nonexistent/") + std::string(kLongArg - 13, 'n');
    const std::string odd_name = "/nonexistent/\xff\xfe\x01 name";
    const std::string no_file = "No such file or directory";
    std::vector<Case> cases = {
        {"empty file name", {"", "1", kDigest, "1", "2"}, banner("", "1"), cant_open("", no_file)},
        {"file name just under the argument limit", {long_name, "1", kDigest, "1", "2"},
         banner(long_name, "1"), cant_open(long_name, "File name too long")},
        {"bytes outside ASCII in the file name", {odd_name, "1", kDigest, "1", "2"},
         banner(odd_name, "1"), cant_open(odd_name, no_file)},
        {"size with leading blanks and a sign", {kMissing, " \t\n+3", kDigest, "1", "2"},
         banner(kMissing, "3"), cant_open(kMissing, no_file)},
        {"size after a long run of zeros", {kMissing, std::string(kLongArg - 1, '0') + "2", kDigest, "1", "2"},
         banner(kMissing, "2"), cant_open(kMissing, no_file)},
        {"size with an exponent reads its digits", {kMissing, "1e3", kDigest, "1", "2"},
         banner(kMissing, "1"), cant_open(kMissing, no_file)},
        {"digest of 128 bytes that are not hex digits",
         {kMissing, "1", std::string(64, 'z') + std::string(64, '\xff'), "1", "2"},
         banner(kMissing, "1"), cant_open(kMissing, no_file)},
        {"bounds beyond 64 bits saturate",
         {kMissing, "1", kDigest, "-99999999999999999999", "99999999999999999999"},
         banner(kMissing, "1"), cant_open(kMissing, no_file)},
        {"bounds just under the argument limit",
         {kMissing, "1", kDigest, std::string(kLongArg, '7'), std::string("-") + std::string(kLongArg - 1, '1')},
         banner(kMissing, "1"), cant_open(kMissing, no_file)},
        {"levels are not read before the input is loaded",
         {kMissing, "1", kDigest, "1", "2", "", "x", std::string(kLongArg, 'q')},
         banner(kMissing, "1"), cant_open(kMissing, no_file)},
    };
    std::vector<std::string> many = {kMissing, "1", kDigest, "1", "2"};
    many.insert(many.end(), 5000, "9");
    cases.push_back({"five thousand level arguments", many, banner(kMissing, "1"), cant_open(kMissing, no_file)});
    run_cases(cases, 1);
}

TEST(CliRobust, OddArgumentsThatAreRefused) {
    const std::string length_error =
        "Error: Supplied original hash value is not the correct length to be SHA-512";
    std::vector<Case> cases = {
        {"every argument empty", {"", "", "", "", ""}, "", length_error},
        {"empty digest", {kMissing, "1", "", "1", "2"}, "", length_error},
        {"digest just under the argument limit", {kMissing, "1", std::string(kLongArg, 'a'), "1", "2"}, "",
         length_error},
        {"size of blanks only", {kMissing, " \t ", kDigest, "1", "2"}, usage_line(), ""},
        {"size in hex reads as 0", {kMissing, "0x10", kDigest, "1", "2"}, usage_line(), ""},
        {"size below the 64-bit range", {kMissing, "-99999999999999999999", kDigest, "1", "2"}, usage_line(),
         ""},
        {"non-numeric minimum reads as 0", {kMissing, "1", kDigest, "many", "2"}, usage_line(), ""},
        {"empty minimum and maximum", {kMissing, "1", kDigest, "", ""}, usage_line(), ""},
        {"size of nines just under the argument limit saturates",
         {kMissing, std::string(kLongArg, '9'), kDigest, "1", "2"}, banner(kMissing, "9223372036854775807"),
         "Error: input size 9223372036854775807 MiB is too large: its byte count does not fit in 64 bits"},
    };
    run_cases(cases, 1);
}

// The largest size whose byte count fits in 64 bits needs more memory than
// 64 bits can count; the refusal must still say that it needs more than the
// process may use.
TEST(CliRobust, RefusalOfTheLargestSizeStatesATrueNeed) {
    RunResult r = run_tolp({kMissing, "8796093022207", kDigest, "1", "2"});
    EXPECT_EQ(r.signal, 0);
    ASSERT_EQ(r.status, 1);
    // "...needs N bytes of memory, but this process may use M bytes (limit)",
    // N and M of any length.
    const std::string head = "Error: input size 8796093022207 MiB needs ";
    const std::string middle = " bytes of memory, but this process may use ";
    const std::string &err = r.err;
    size_t mid = err.find(middle);
    size_t tail = mid == std::string::npos ? mid : err.find(" bytes (", mid + middle.size());
    ASSERT_TRUE(err.starts_with(head) && tail != std::string::npos && err.ends_with(")\n")) << err;
    std::string needed = err.substr(head.size(), mid - head.size());
    std::string have = err.substr(mid + middle.size(), tail - mid - middle.size());
    auto digits = [](const std::string &s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    ASSERT_TRUE(digits(needed) && digits(have)) << err;
    // Compared as numbers of any length: more digits, or as many and greater.
    EXPECT_TRUE(needed.size() > have.size() || (needed.size() == have.size() && needed > have))
        << needed << " vs " << have;
}

// Level arguments of odd shapes on a real input: only the first character
// counts, and a bad one ends the run with its line, whatever its length.
TEST(CliRobust, OddLevelArgumentsOnARealInput) {
    TempDir dir;
    std::string data = text_bytes(20000, 9);
    std::string input = dir.write("in.xz", xz_reference(data, 1));
    std::string digest = sha512_hex(data);
    const std::string loaded = banner(input, "1");
    struct LevelCase {
        const char *name;
        std::string level;
        int status;
        std::string last_out; // last line of standard output
    } cases[] = {
        {"a valid level with a long tail", std::string("0") + std::string(kLongArg - 1, 'x'), 0, "Tested 1 MiB buffer: OK!"},
        {"a long invalid level", std::string(kLongArg, 'x'), 1, usage_line()},
        {"a byte above 127", "\xb5", 1, usage_line()},
    };
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_tolp({input, "1", digest, "1", "99999999999999999999", c.level}, {}, 120);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(first_line(r.out), loaded);
        ASSERT_FALSE(r.out.empty());
        std::string body = r.out.substr(0, r.out.size() - 1);
        EXPECT_EQ(body.substr(body.rfind('\n') + 1), c.last_out);
        if (c.status == 1)
            EXPECT_NE(r.out.find("Error: compression level '" + c.level + "' is not valid\n"), std::string::npos);
        else
            EXPECT_NE(r.out.find("Compressed data is between 1 and 9223372036854775807 bytes in length\n"),
                      std::string::npos);
    }
}

// Arguments of 1 MiB, which no exec can pass, given to the start-up in a
// child of this process.
TEST(CliRobust, ArgumentsOfOneMiBInProcess) {
    struct Big {
        const char *name;
        std::vector<std::string> args;
        const char *stderr_regex;
    } cases[] = {
        {"digest of 1 MiB", {"tolp", kMissing, "1", std::string(1 << 20, 'a'), "1", "2"},
         "^Error: Supplied original hash value is not the correct length to be SHA-512\n$"},
        {"size of 1 MiB of digits", {"tolp", kMissing, std::string(1 << 20, '5'), kDigest, "1", "2"},
         "^Error: input size 9223372036854775807 MiB is too large"},
        {"file name of 1 MiB", {"tolp", std::string("/") + std::string(1 << 20, 'n'), "1", kDigest, "1", "2"},
         "File name too long\n$"},
    };
    for (Big &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char *> argv;
        for (auto &a : c.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EXIT(
            {
                testing::internal::CaptureStdout();
                tolp_main(static_cast<int>(c.args.size()), argv.data());
            },
            testing::ExitedWithCode(1), c.stderr_regex);
    }
}

} // namespace
