// The phase record (TOLP_TIMES), read as a harness reads it: the lines, their
// fields, the compressed streams' digests, and that the run's own output is
// the same with and without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "tolp_mem_run.h"
#include "tolp_times.h"
#include "test_support.h"

namespace {

constexpr int64_t kMiB = 1048576;

// The value of "key" in a one-line JSON object, as its text ("null", a
// number, or a string without its quotes); "<absent>" when missing.
std::string field(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return "<absent>";
    at += key.size() + 3;
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

// Seconds as the record writes them: digits, a point, six digits.
bool is_seconds(const std::string &v) {
    size_t point = v.find('.');
    return point != std::string::npos && point > 0 && v.size() - point == 7 &&
           v.find_first_not_of("0123456789.") == std::string::npos;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

class Times : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        raw_ = new std::string(text_bytes(400 * 1024, 3) + random_bytes(60 * 1024, 9));
        xz_ = dir_->write("in.xz", xz_reference(*raw_, 1));
        digest_ = sha512_hex(*raw_);
    }
    static void TearDownTestSuite() {
        delete raw_;
        delete dir_;
    }
    static std::vector<std::string> args(int mib, std::vector<std::string> levels) {
        std::vector<std::string> a = {xz_, std::to_string(mib), digest_, "-1", "-1"};
        a.insert(a.end(), levels.begin(), levels.end());
        return a;
    }
    // Runs with the record in a file; returns the run and the record's lines.
    static RunResult recorded(const std::vector<std::string> &a, std::vector<std::string> *record,
                              std::map<std::string, std::string> env = {}) {
        std::string path = dir_->path() + "/times.jsonl";
        unlink(path.c_str());
        env["TOLP_TIMES"] = path;
        RunResult r = run_tolp(a, env);
        *record = lines_of(read_file(path));
        return r;
    }
    static TempDir *dir_;
    static std::string *raw_;
    static std::string xz_, digest_;
};

TempDir *Times::dir_;
std::string *Times::raw_;
std::string Times::xz_, Times::digest_;

TEST_F(Times, OutputAndStatusAreTheSameWithAndWithoutTheRecord) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"levels", args(2, {"0", "1e", "9extreme"}), 0},
        {"no level", args(1, {}), 0},
        {"invalid level after a good one", args(1, {"0", "x", "1"}), 1},
        {"usage", {xz_, "1"}, 1},
        {"digest of the wrong length", {xz_, "1", "abc", "-1", "-1", "0"}, 1},
        {"input that does not match its digest", {xz_, "1", std::string(128, 'a'), "-1", "-1", "0"}, 1},
        {"unopenable input", {dir_->path() + "/missing.xz", "1", digest_, "-1", "-1", "0"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult plain = run_tolp(c.args);
        std::vector<std::string> record;
        RunResult with = recorded(c.args, &record);
        EXPECT_EQ(plain.status, c.status);
        EXPECT_EQ(with.status, plain.status);
        EXPECT_EQ(with.out, plain.out);
        EXPECT_EQ(with.err, plain.err);
        // Only a run that passed has its end line.
        bool ended = !record.empty() && field(record.back(), "kind") == "end";
        EXPECT_EQ(ended, c.status == 0);
    }
}

TEST_F(Times, OneLinePerBoundaryWithItsFields) {
    std::vector<std::string> record;
    RunResult r = recorded(args(3, {"0", "1e"}), &record, {{"OMP_NUM_THREADS", "2"}});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> kinds;
    for (const std::string &l : record)
        kinds.push_back(field(l, "kind") == "phase" ? field(l, "phase") + "/" + field(l, "level")
                                                    : field(l, "kind"));
    std::vector<std::string> cycle0 = {"compress/0", "stream", "check/0", "decompress/0", "digest/0", "finish/0"};
    std::vector<std::string> cycle1 = {"compress/1e", "stream", "check/1e", "decompress/1e", "digest/1e",
                                       "finish/1e"};
    std::vector<std::string> want = {"run", "set-up/null", "load/null"};
    want.insert(want.end(), cycle0.begin(), cycle0.end());
    want.insert(want.end(), cycle1.begin(), cycle1.end());
    want.push_back("end");
    EXPECT_EQ(kinds, want);

    const std::string &run = record[0];
    EXPECT_EQ(field(run, "format"), "tolp-times/1");
    EXPECT_THAT(field(run, "liblzma"), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+.*"));
    EXPECT_THAT(field(run, "sha512_path"), testing::Not(testing::IsEmpty()));
    EXPECT_EQ(field(run, "OMP_NUM_THREADS"), "2");
    EXPECT_EQ(field(run, "omp_max_threads"), "2");
    for (const char *key : {"version", "commit", "compiler", "flags", "usable_cpus", "transparent"})
        EXPECT_NE(field(run, key), "<absent>") << key;

    int64_t size = 3 * kMiB;
    int64_t xz_bytes = static_cast<int64_t>(read_file(xz_).size());
    double sum = 0;
    for (const std::string &l : record) {
        if (field(l, "kind") != "phase") continue;
        SCOPED_TRACE(l);
        for (const char *key : {"wall_s", "user_s", "sys_s", "checks_s"})
            EXPECT_TRUE(is_seconds(field(l, key))) << key;
        std::string wait = field(l, "wait_s");
        EXPECT_TRUE(wait == "null" || is_seconds(wait)) << wait;
        sum += std::stod(field(l, "wall_s"));
        std::string phase = field(l, "phase");
        bool compress = phase == "compress";
        // Level 0: three chunks of 1 MiB on both threads; level 1: one chunk
        // of 4 MiB, so one thread.
        bool level0 = field(l, "level") == "0";
        EXPECT_EQ(field(l, "threads") + " " + field(l, "chunks"),
                  !compress ? "null null" : level0 ? "2 3" : "1 1");
        std::string in = field(l, "bytes_in"), out = field(l, "bytes_out");
        std::string want = phase == "load"         ? std::to_string(xz_bytes) + " " + std::to_string(size)
                           : phase == "compress"   ? std::to_string(size) + " " + out
                           : phase == "decompress" ? in + " " + std::to_string(size)
                           : phase == "digest"     ? std::to_string(size) + " 64"
                                                   : "null null";
        EXPECT_EQ(in + " " + out, want);
    }
    // The compressed length of each level is the one the run printed.
    for (size_t i = 0; i < record.size(); i++) {
        if (field(record[i], "kind") != "stream") continue;
        EXPECT_EQ(field(record[i - 1], "bytes_out"), field(record[i], "bytes"));
        EXPECT_THAT(r.err, testing::HasSubstr("Compressed data " + field(record[i], "bytes") + " bytes"));
    }
    // The spans, the record's own work and the driver's checks make up the
    // whole run; the checks are the spans' checks_s and lie outside them.
    const std::string &end = record.back();
    double whole = std::stod(field(end, "wall_s")), checks = 0;
    for (const std::string &l : record)
        if (field(l, "kind") == "phase") checks += std::stod(field(l, "checks_s"));
    EXPECT_NEAR(checks, std::stod(field(end, "checks_s")), 0.0001);
    EXPECT_NEAR(sum + std::stod(field(end, "record_s")) + checks, whole, 0.01);
    // The start-up check falls in set-up and each level's check in the
    // finish span before it (load's for the first level).
    EXPECT_GT(std::stod(field(record[1], "checks_s")), 0) << record[1];
}

// The command line as given, argv[0] first, each word a JSON string: the
// words a harness may pass that JSON must escape come back whole.
TEST_F(Times, FirstLineCarriesTheCommandLine) {
    std::vector<std::string> record;
    std::vector<std::string> a = args(1, {"0"});
    a.push_back("quote\" back\\slash\ttab");
    RunResult r = recorded(a, &record);
    ASSERT_EQ(r.status, 1) << r.err; // the odd word is an invalid level
    ASSERT_FALSE(record.empty());
    std::string want = "\"argv\":[\"" + tolp_path() + "\"";
    for (size_t i = 0; i + 1 < a.size(); i++) want += ",\"" + a[i] + "\"";
    want += ",\"quote\\\" back\\\\slash\\u0009tab\"]";
    EXPECT_THAT(record[0], testing::HasSubstr(want));
}

void sleep_s(double s) {
    timespec ts = {static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Checks lie outside every span: nested pauses count once, from the
// outermost pause to its resume, and a boundary inside a pause splits it
// between the two spans. Run in a child, whose record is its own.
TEST(TimesPause, NestedPausesAndABoundaryInsideOne) {
    TempDir dir;
    std::string path = dir.path() + "/pause.jsonl";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TOLP_TIMES", path.c_str(), 1);
        tolp_times_mark();  // set-up: no pause
        tolp_times_pause();
        sleep_s(0.03);
        tolp_times_pause(); // nested: its resume ends nothing
        tolp_times_resume();
        sleep_s(0.02);
        tolp_times_mark();  // load ends inside the pause
        sleep_s(0.02);
        tolp_times_resume();
        sleep_s(0.01);      // the next span's own time
        tolp_times_resume(); // unmatched: no effect
        tolp_times_end();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    std::vector<std::string> record = lines_of(read_file(path));
    ASSERT_EQ(record.size(), 5u);
    const std::string &setup = record[1], &load = record[2], &next = record[3], &end = record[4];
    EXPECT_EQ(field(setup, "checks_s"), "0.000000");
    EXPECT_GE(std::stod(field(load, "checks_s")), 0.05) << load;
    EXPECT_LT(std::stod(field(load, "wall_s")), std::stod(field(load, "checks_s"))) << load;
    EXPECT_GE(std::stod(field(next, "checks_s")), 0.02) << next;
    EXPECT_GE(std::stod(field(next, "wall_s")), 0.01) << next;
    EXPECT_NEAR(std::stod(field(end, "checks_s")),
                std::stod(field(load, "checks_s")) + std::stod(field(next, "checks_s")), 0.000002);
}

// The object under "key" in a one-line JSON object, braces included, for
// field(); objects nested in it are not expected.
std::string object_field(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\":{");
    if (at == std::string::npos) return "<absent>";
    at += key.size() + 3;
    return line.substr(at, line.find('}', at) - at + 1);
}

// The run line names the liblzma the build was configured with and the one
// the loader mapped: a from-source build that linked the system's library
// would say "shared" here.
TEST_F(Times, RunLineNamesTheLiblzmaAndTheOpenMPRuntime) {
    std::vector<std::string> record;
    RunResult r = recorded(args(1, {}), &record);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &run = record.at(0);
    std::string lz = object_field(run, "liblzma_build");
    for (const char *key : {"version", "origin", "linkage", "file", "package", "source", "compiler", "flags",
                            "native_arch"})
        EXPECT_NE(field(lz, key), "<absent>") << key << " in " << lz;
    EXPECT_EQ(field(lz, "version"), field(run, "liblzma"));
    EXPECT_EQ(field(lz, "origin"), TOLP_EXPECT_LZMA_ORIGIN) << lz;
    if (field(lz, "origin") == "system") {
        EXPECT_EQ(field(lz, "linkage"), "shared");
        std::string file = field(lz, "file");
        EXPECT_THAT(file, testing::MatchesRegex("/.*/liblzma\\.so[.0-9]*"));
        EXPECT_EQ(access(file.c_str(), R_OK), 0) << file;
        // Where dpkg knows the file, its package version, as "5.4.1-1".
        EXPECT_THAT(field(lz, "package"), testing::MatchesRegex("null|[0-9][^ ]*-[^ ]+|[0-9][^ ]*"));
        for (const char *key : {"source", "compiler", "flags", "native_arch"})
            EXPECT_EQ(field(lz, key), "null") << key;
    } else {
        EXPECT_EQ(field(lz, "linkage"), "static");
        EXPECT_EQ(field(lz, "file"), "null");
        EXPECT_EQ(field(lz, "package"), "null");
        EXPECT_THAT(field(lz, "source"), testing::StartsWith(field(run, "liblzma")));
        // One compiler builds both, which the configuration insists on.
        EXPECT_EQ(field(lz, "compiler"), field(run, "compiler"));
        std::string flags = field(lz, "flags");
        EXPECT_THAT(flags, testing::HasSubstr("-DNDEBUG"));
        bool native = flags.find("-march=native") != std::string::npos;
        EXPECT_EQ(field(lz, "native_arch") == "null", !native) << lz;
    }
    std::string omp = object_field(run, "openmp");
    bool gnu = field(run, "compiler").rfind("GNU ", 0) == 0;
    EXPECT_EQ(field(omp, "runtime"), gnu ? "libgomp" : "libomp") << omp;
    EXPECT_GE(std::stol(field(omp, "version")), 200805) << omp;
}

// The compressed bytes depend on the level only: the digests agree across
// thread counts and with liblzma's own stream per chunk.
TEST_F(Times, StreamDigestsAreTheSameForEveryThreadCount) {
    int64_t size = 3 * kMiB;
    std::string data;
    while (static_cast<int64_t>(data.size()) < size) data += *raw_;
    data.resize(static_cast<size_t>(size));
    std::string want[2];
    uint32_t presets[2] = {0, 1u | LZMA_PRESET_EXTREME};
    for (int k = 0; k < 2; k++) {
        tolp_level_need_t n;
        ASSERT_TRUE(tolp_level_need(presets[k], size, 1, &n));
        std::string streams;
        for (int64_t off = 0; off < size; off += n.chunk_size)
            streams += xz_reference(data.substr(static_cast<size_t>(off), static_cast<size_t>(n.chunk_size)),
                                    presets[k], k ? LZMA_CHECK_SHA256 : LZMA_CHECK_CRC64);
        want[k] = sha512_hex(streams);
    }
    for (const char *threads : {"1", "2", ""}) {
        SCOPED_TRACE(threads);
        std::map<std::string, std::string> env;
        if (*threads) env["OMP_NUM_THREADS"] = threads;
        std::vector<std::string> record;
        ASSERT_EQ(recorded(args(3, {"0", "1e"}), &record, env).status, 0);
        std::vector<std::string> got;
        for (const std::string &l : record)
            if (field(l, "kind") == "stream") got.push_back(field(l, "sha512"));
        EXPECT_THAT(got, testing::ElementsAre(want[0], want[1]));
    }
}

TEST_F(Times, OpenDescriptorTakesTheRecord) {
    std::string path = dir_->path() + "/by-fd.jsonl";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    RunResult r = run_tolp(args(1, {"0"}), {{"TOLP_TIMES", "fd:" + std::to_string(fd)}});
    close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> record = lines_of(read_file(path));
    ASSERT_EQ(record.size(), 10u);
    EXPECT_EQ(field(record.front(), "kind"), "run");
    EXPECT_EQ(field(record.back(), "kind"), "end");
}

// Every record that must not or cannot be written stops the run at once,
// after the banner, with its own line and status 1, and leaves the input
// as it was.
TEST_F(Times, RecordThatMustNotOrCannotBeWrittenStopsTheRun) {
    std::string missing_dir = dir_->path() + "/no/such/folder/times.jsonl";
    std::string hard = dir_->path() + "/hard.xz", soft = dir_->path() + "/soft.xz";
    unlink(hard.c_str());
    unlink(soft.c_str());
    ASSERT_EQ(link(xz_.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(xz_.c_str(), soft.c_str()), 0);
    std::string fifo = dir_->path() + "/no-reader";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    char *program = realpath(tolp_path().c_str(), nullptr);
    ASSERT_NE(program, nullptr);
    std::string program_path = program;
    free(program);
    int read_only = open(xz_.c_str(), O_RDONLY);
    int input_for_append = open(xz_.c_str(), O_WRONLY | O_APPEND);
    int gone[2];
    ASSERT_EQ(pipe(gone), 0);
    close(gone[0]); // the reader has left before the first line
    auto fd = [](int n) { return "fd:" + std::to_string(n); };
    const std::string refused = "tolp: the time record (TOLP_TIMES=";
    const std::string self = "; the record needs a descriptor of its own\n";
    struct Case {
        const char *name;
        std::string target, err;
    } cases[] = {
        {"the input file", xz_, refused + xz_ + ") is the input file " + xz_ + ": the record would be written into it\n"},
        {"a hard link to it", hard, refused + hard + ") is the input file " + xz_ + ": the record would be written into it\n"},
        {"a symbolic link to it", soft, refused + soft + ") is the input file " + xz_ + ": the record would be written into it\n"},
        {"a descriptor on it", fd(input_for_append),
         refused + fd(input_for_append) + ") is the input file " + xz_ + ": the record would be written into it\n"},
        {"the program", program_path, refused + program_path + ") is " + program_path + ", a file this run is made of\n"},
        {"a file of /proc", "/proc/self/status",
         refused + "/proc/self/status) is a file of the kernel's (/proc, /sys or a cgroup), which this run reads\n"},
        {"standard input", "fd:0", refused + "fd:0) is standard input, output or error" + self},
        {"standard output", "fd:1", refused + "fd:1) is standard input, output or error" + self},
        {"standard error", "fd:2", refused + "fd:2) is standard input, output or error" + self},
        {"a read-only descriptor", fd(read_only), refused + fd(read_only) + ") is a descriptor open for reading only\n"},
        {"a FIFO without a reader", fifo, refused + fifo + ") is a FIFO that no process has open for reading\n"},
        {"a descriptor that is not open", "fd:97", "tolp: cannot open the time record (TOLP_TIMES=fd:97): Bad file descriptor\n"},
        {"a folder that does not exist", missing_dir,
         "tolp: cannot open the time record (TOLP_TIMES=" + missing_dir + "): No such file or directory\n"},
        {"no number", "fd:x", "tolp: TOLP_TIMES=fd:x is neither a file name nor fd:N (N the number of an open descriptor)\n"},
        {"a sign", "fd:-3", "tolp: TOLP_TIMES=fd:-3 is neither a file name nor fd:N (N the number of an open descriptor)\n"},
        {"more after it", "fd:5x", "tolp: TOLP_TIMES=fd:5x is neither a file name nor fd:N (N the number of an open descriptor)\n"},
        {"past an int", "fd:4294967299",
         "tolp: TOLP_TIMES=fd:4294967299 is neither a file name nor fd:N (N the number of an open descriptor)\n"},
        {"a full device", "/dev/full", "tolp: write error on the time record (TOLP_TIMES=/dev/full): No space left on device\n"},
        {"a pipe whose reader left", fd(gone[1]),
         "tolp: write error on the time record (TOLP_TIMES=" + fd(gone[1]) + "): Broken pipe\n"},
    };
    RunResult plain = run_tolp(args(1, {"0"}));
    std::string input = read_file(xz_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_tolp(args(1, {"0"}), {{"TOLP_TIMES", c.target}}, 60);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, plain.out.substr(0, plain.out.find('\n') + 1));
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(xz_) == input);
    }
    close(read_only);
    close(input_for_append);
    close(gone[1]);

    // Standard input as the input, through a pipe: the record may not be
    // that pipe either.
    RunResult piped = run_in_shell("cat \"$1\" | TOLP_TIMES=/dev/stdin \"$0\" /dev/stdin 1 \"$2\" -1 -1 0", {xz_, digest_});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.err, refused + "/dev/stdin) is the input file /dev/stdin: the record would be written into it\n");
}

// Records that may be written: a file not there yet (made as the shell
// makes a file), a FIFO with its reader, and a record beside an input read
// from a pipe. A reader of standard output that leaves still ends the run
// with SIGPIPE, as for any program.
TEST_F(Times, RecordsThatMayBeWritten) {
    std::string fresh = dir_->path() + "/fresh.jsonl";
    unlink(fresh.c_str());
    mode_t mask = umask(0);
    umask(mask);
    RunResult r = run_tolp(args(1, {"0"}), {{"TOLP_TIMES", fresh}});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(lines_of(read_file(fresh)).size(), 10u);

    std::string fifo = dir_->path() + "/read";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RunResult through = run_tolp(args(1, {"0"}), {{"TOLP_TIMES", fifo}});
    EXPECT_EQ(through.status, 0) << through.err;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(reader);
    std::vector<std::string> record = lines_of(text);
    ASSERT_EQ(record.size(), 10u);
    EXPECT_EQ(field(record.back(), "kind"), "end");

    std::string beside = dir_->path() + "/beside.jsonl";
    unlink(beside.c_str());
    RunResult piped = run_in_shell("cat \"$1\" | TOLP_TIMES=\"$3\" \"$0\" /dev/stdin 1 \"$2\" -1 -1 0",
                                   {xz_, digest_, beside});
    EXPECT_EQ(piped.status, 0) << piped.err;
    record = lines_of(read_file(beside));
    ASSERT_EQ(record.size(), 10u);
    EXPECT_EQ(field(record[2], "bytes_in"), "null"); // a pipe has no length

    RunResult closed = run_in_shell("{ TOLP_TIMES=\"$1\" \"$0\" \"$2\" 1 \"$3\" -1 -1 0; echo \"status $?\" >&2; } | true",
                                    {beside, xz_, digest_});
    EXPECT_EQ(closed.err, "status 141\n");
}

} // namespace
