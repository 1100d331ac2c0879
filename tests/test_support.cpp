/*
 * Runs programs in child processes, collecting their output and exit status, and makes the inputs
 * and reference results that tests compare against. Runs of the driver go through a retry layer
 * into one fork-and-exec routine, which reads both output pipes until they close or a deadline
 * passes. Byte generators take a seed and repeat exactly, so an input, its .xz form and its digest
 * can be rebuilt at will. The in-process helpers share the global table tolp_fd: make_run_table
 * has to come before load_file, and load_file before file_bytes.
 */
#include "test_support.h"

#include <omp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sha512.h"
#include "tolp_mem_limit.h"
#include "tolp_stack.h"

// Matched as a whole line, newline included, so a change of wording in the program's note must be
// made here too, or the note stays in the captured text.
const char kCgroupNote[] =
    "tolp: no memory cgroup could be read; this run is not checked against a container's memory limit\n";

// The probe runs once per test process; the static keeps its answer for later calls.
bool cgroup_hidden_here() {
    static const bool hidden = tolp_mem_limit_probe("", UINT64_MAX, UINT64_MAX).cgroup_hidden;
    return hidden;
}

namespace {

// Takes every whole line `line` out of `text`; returns how many.
int take_lines(std::string *text, const std::string &line) {
    int n = 0;
    // A match counts only at the start of a line; elsewhere the search moves on by one character.
    // After an erase, `at` stays put, because the next line has moved up to that place and may be
    // another copy.
    for (size_t at = 0; (at = text->find(line, at)) != std::string::npos;) {
        if (at > 0 && (*text)[at - 1] != '\n') {
            at++;
            continue;
        }
        text->erase(at, line.size());
        n++;
    }
    return n;
}

} // namespace

// Forks, runs `program` with `args`, and gathers both streams until end of file on each or until
// `timeout_s` seconds have gone by. A normal exit sets status, a death by signal sets signal.
// `program` is a path, since execv does not search PATH, and `env` is added to the inherited
// environment.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env, int timeout_s) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Once standard output and error are the pipes' write ends, the four original descriptors
        // are closed, so that the new program inherits no extra copy that would hold a pipe open.
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run or print twice; 127 is also the shell's
        // status for a command not found.
        _exit(127);
    }
    // The parent has to drop its write ends: while it held them, read would never report end of
    // file and each run would last until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult r;
    // Both pipes are watched together, because a child blocked on a full error pipe would never
    // finish its output if the two were read one after the other.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    // One deadline covers the whole run, so a child that keeps printing does not extend it. The
    // steady clock is unaffected by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char chunk[65536];
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; i++) {
            // A closed stream has fd -1, which poll ignores. A hang-up is still answered with a
            // read, since bytes may remain in the pipe; only a read that returns no data closes
            // the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    // Descriptors are still open here only when the deadline ended the loop.
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    // Reaps the child so that no zombie is left; after a timeout this normally reports SIGKILL as
    // the signal.
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    if (cgroup_hidden_here()) r.cgroup_notes = take_lines(&r.err, kCgroupNote) + take_lines(&r.out, kCgroupNote);
    return r;
}

std::string tolp_path() { return TOLP_BINARY; }

// A child sets its own soft limit to 0 and then tries to map 1 GiB, which must fail if the limit
// is enforced. Doing this in a child leaves the test process's limit as it was.
bool address_space_limit_binds() {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        rlimit lim;
        getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = 0;
        setrlimit(RLIMIT_AS, &lim);
        void *p = mmap(nullptr, size_t{1} << 30, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        _exit(p == MAP_FAILED ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

namespace {

// Gives bytes, from a figure in KiB. It gives 0 when the file or the line cannot be read, which
// makes refused_for_a_moment answer no, so nothing is retried.
uint64_t mem_available_now() {
    FILE *f = fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    fclose(f);
    return static_cast<uint64_t>(kib) * 1024;
}

// Whether `r` is a refusal for the machine's available memory that a later
// try could pass: other test programs (or other runs of tolp beside the
// suite) held the memory for a moment, and it is free again now.
bool refused_for_a_moment(const RunResult &r) {
    if (r.status != 1) return false;
    size_t at = r.err.find(" bytes (available memory)");
    if (at == std::string::npos) return false;
    // Searching backwards from the limit's name finds the figure of the same message; the 6 added
    // below is the length of "needs ".
    size_t needs = r.err.rfind("needs ", at);
    if (needs == std::string::npos) return false;
    uint64_t need = strtoull(r.err.c_str() + needs + 6, nullptr, 10);
    // Asks for a quarter more than the need, as free memory may shrink again before the next try:
    // a need of 400 MiB is retried only with more than 500 MiB available.
    return need > 0 && need + need / 4 < mem_available_now();
}

// A run refused only because the machine was short of memory for a moment
// is tried again (a few times, a few seconds apart): what the test judges
// is the run, not what else the machine was doing.
RunResult run_retrying(const std::function<RunResult()> &run) {
    // At most four runs, with three waits of 3 seconds between them. The last result is returned
    // even if it is still a refusal.
    RunResult r = run();
    for (int tries = 0; tries < 3 && refused_for_a_moment(r); tries++) {
        sleep(3);
        r = run();
    }
    return r;
}

} // namespace

RunResult run_tolp(const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env, int timeout_s) {
    return run_retrying([&] { return run_program(tolp_path(), args, env, timeout_s); });
}

// After -c and the script, the shell takes the next argument as $0, so the script starts the
// driver with "$0" and passes `args` on with "$@".
RunResult run_in_shell(const std::string &shell, const std::vector<std::string> &args, int timeout_s) {
    std::vector<std::string> sh_args = {"-c", shell, tolp_path()};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    return run_retrying([&] { return run_program("/bin/sh", sh_args, {}, timeout_s); });
}

// GCC defines the __SANITIZE_ macros, while Clang answers through __has_feature. That test sits in
// a nested #if because a preprocessor without __has_feature could not parse it on the same line.
bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Replaces each printed pointer with "<ptr>", so texts that differ only in addresses compare
// equal. "at 0x7f3a, (nil)" becomes "at <ptr>, <ptr>", while "0x" with no hex digit after it is
// copied unchanged.
std::string mask_pointers(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 5, "(nil)") == 0) {
            out += "<ptr>";
            i += 5;
        } else if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += "<ptr>";
            i += 2;
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) i++;
        } else {
            out += text[i++];
        }
    }
    return out;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so `tmpl` holds the real directory name
    // afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolp-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

// The error_code overload reports a failed removal without throwing, which matters because an
// exception leaving a destructor ends the program.
TempDir::~TempDir() {
    std::error_code ec;
    // A test may have made a file unreadable; removal does not need to read it.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &data) const {
    std::string p = path_ + "/" + name;
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return p;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string to_hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 15]);
    }
    return s;
}

std::string to_hex(const std::string &bytes) {
    return to_hex(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

std::string sha512_hex(const std::string &data) {
    sha512_state st;
    sha_init(&st);
    size_t done = 0;
    while (done < data.size()) {
        // sha_process takes a 32-bit length, so the data goes in by pieces of at most 1 GiB; 2.5
        // GiB takes three calls.
        size_t piece = std::min<size_t>(data.size() - done, 1u << 30);
        sha_process(&st, data.data() + done, static_cast<uint32_t>(piece));
        done += piece;
    }
    unsigned char out[64];
    sha_done(&st, out);
    return to_hex(out, 64);
}

// Compresses `data` with liblzma itself at the given preset. `opt` has to outlive the encoder's
// set-up, as the filter array only points to it.
std::string xz_reference(const std::string &data, uint32_t preset, lzma_check check) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, preset)) throw std::runtime_error("bad preset");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The streaming encoder, fed everything and finished: its block header
    // carries no sizes, unlike the single-call buffer encoder's.
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_encoder(&strm, filters, check) != LZMA_OK)
        throw std::runtime_error("lzma_stream_encoder");
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    strm.next_in = reinterpret_cast<const uint8_t *>(data.data());
    strm.avail_in = data.size();
    strm.next_out = reinterpret_cast<uint8_t *>(out.data());
    strm.avail_out = out.size();
    // All input and an output buffer of the bound's size are given at once, so a single
    // LZMA_FINISH call is expected to end the stream; any other result throws, after lzma_end has
    // released the encoder.
    lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
    size_t written = out.size() - strm.avail_out;
    lzma_end(&strm);
    if (rc != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
    out.resize(written);
    return out;
}

// Builds a one-block .xz stream by hand: stream header, block header, stored chunks, padding,
// CRC64, index and footer. The data stays uncompressed, while the block header announces
// `dict_size`, so the dictionary a decoder is asked for can be chosen apart from the data's size.
// Empty data gives a block holding just the end byte.
std::string xz_stored(const std::string &data, uint32_t dict_size) {
    auto fail = [](const char *what) { return std::runtime_error(std::string("xz_stored: ") + what); };
    lzma_stream_flags flags{};
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC64;
    std::string out(LZMA_STREAM_HEADER_SIZE, '\0');
    if (lzma_stream_header_encode(&flags, reinterpret_cast<uint8_t *>(out.data())) != LZMA_OK)
        throw fail("stream header");
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    opt.dict_size = dict_size;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block{};
    block.version = 0;
    block.check = flags.check;
    block.filters = filters;
    // Unknown sizes are left out of the block header, which lzma_block_header_size takes into
    // account.
    block.compressed_size = LZMA_VLI_UNKNOWN;
    block.uncompressed_size = LZMA_VLI_UNKNOWN;
    if (lzma_block_header_size(&block) != LZMA_OK) throw fail("block header size");
    std::string header(block.header_size, '\0');
    if (lzma_block_header_encode(&block, reinterpret_cast<uint8_t *>(header.data())) != LZMA_OK)
        throw fail("block header");
    const size_t block_start = out.size();
    out += header;
    // LZMA2 stored chunks of up to 64 KiB: a control byte (1: the first,
    // which resets the dictionary, 2: the others), the size less one in two
    // bytes, big-endian, then the bytes; 0 ends the data.
    constexpr size_t chunk = 65536;
    out.reserve(out.size() + data.size() + data.size() / chunk * 3 + 64);
    for (size_t at = 0; at < data.size(); at += chunk) {
        const size_t n = data.size() - at < chunk ? data.size() - at : chunk;
        out += static_cast<char>(at == 0 ? 1 : 2);
        // Storing the size less one lets a full chunk fit in 16 bits: 65536 is written as ff ff,
        // and a single byte as 00 00.
        out += static_cast<char>((n - 1) >> 8);
        out += static_cast<char>((n - 1) & 0xff);
        out.append(data, at, n);
    }
    out += '\0';
    const size_t unpadded = out.size() - block_start;
    // The block is padded with zeros to a multiple of 4 before its check: 13 bytes get 3 more, and
    // the outer remainder makes 16 get none instead of 4.
    out.append((4 - unpadded % 4) % 4, '\0');
    uint64_t crc = lzma_crc64(reinterpret_cast<const uint8_t *>(data.data()), data.size(), 0);
    // The check covers the uncompressed data and is stored lowest byte first.
    for (int i = 0; i < 8; i++) out += static_cast<char>(crc >> (8 * i));

    lzma_index *index = lzma_index_init(nullptr);
    // The index records the block's size with its 8-byte check but without the padding, hence
    // `unpadded + 8`.
    if (!index || lzma_index_append(index, nullptr, unpadded + 8, data.size()) != LZMA_OK) throw fail("index");
    std::string tail(lzma_index_size(index) + LZMA_STREAM_HEADER_SIZE, '\0');
    size_t pos = 0;
    lzma_ret rc = lzma_index_buffer_encode(index, reinterpret_cast<uint8_t *>(tail.data()), &pos, tail.size());
    // The footer stores the index's size, so it has to be read before lzma_index_end frees the
    // index. `pos` then stands just past the encoded index, where the footer goes.
    flags.backward_size = lzma_index_size(index);
    lzma_index_end(index, nullptr);
    if (rc != LZMA_OK || lzma_stream_footer_encode(&flags, reinterpret_cast<uint8_t *>(tail.data()) + pos) != LZMA_OK)
        throw fail("index or stream footer");
    return out + tail;
}

std::string random_bytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    // The state must not be 0, since shifts and xors would keep it there; adding 1 makes seed 0
    // start at 1.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Picks words by a seeded generator, giving repetitive text that compresses well, unlike
// random_bytes. The last word may run past `n`, so the result is cut to size.
std::string text_bytes(size_t n, uint64_t seed) {
    static const char *words[] = {"the ",   "quick ", "brown ", "fox ",   "jumps ",
                                  "over ",  "lazy ",  "dog ",   "xz ",    "stream ",
                                  "chunk ", "level ", "bench ", "data\n", "memory "};
    std::string s;
    s.reserve(n + 16);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s += words[x % (sizeof words / sizeof words[0])];
    }
    s.resize(n);
    return s;
}

// Replaces any earlier table, freeing it first, and gives every entry the same limit before
// tolp_mem_init receives the table.
void make_run_table(int64_t limit) {
    if (tolp_fd) tolp_mem_free_fds(tolp_fd, MAX_TOLP_FD);
    tolp_fd = tolp_mem_alloc_fds(MAX_TOLP_FD);
    for (int i = 0; i < MAX_TOLP_FD; i++) tolp_fd[i].limit = limit;
    tolp_mem_init(tolp_fd, MAX_TOLP_FD, 0);
}

// Puts `data` into an entry as an open file positioned at its start. The buffer pointer is read
// only after the growth loop, when the limit covers the data.
void load_file(int fd, const std::string &data) {
    tolp_fd_t &f = tolp_fd[fd];
    while (f.limit < static_cast<int64_t>(data.size())) fd_grow(tolp_fd, fd, "load_file");
    std::memcpy(f.buf, data.data(), data.size());
    f.len = static_cast<int64_t>(data.size());
    f.pos = 0;
    f.open = 1;
}

// Copies the whole content up to `len`, whatever the current position is.
std::string file_bytes(int fd) {
    const tolp_fd_t &f = tolp_fd[fd];
    return std::string(reinterpret_cast<const char *>(f.buf), static_cast<size_t>(f.len));
}

// One thread is left out because the initial thread runs on the process's own stack: with 8
// threads, 7 stacks are counted.
uint64_t thread_stacks_bytes() {
    return static_cast<uint64_t>(omp_get_max_threads() - 1) * tolp_thread_stack_bytes();
}

// Makes a memory-limited cgroup below the process's own. Lines read "id:controllers:path"; a
// version 1 line lists memory among its controllers, and the version 2 line starts with "0::".
// Version 1 is tried first, and if neither works `dir_` stays empty.
ChildCgroup::ChildCgroup(uint64_t limit) {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v1, v2;
    while (std::getline(in, line)) {
        size_t a = line.find(':'), b = line.find(':', a + 1);
        std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        // The added commas make the match cover a whole controller name, at the list's ends too:
        // "cpu,memory" becomes ",cpu,memory,".
        if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = path;
        if (line.compare(0, 3, "0::") == 0) v2 = path;
    }
    std::string name = "/tolp-test-" + std::to_string(getpid());
    if (!v1.empty() && try_make("/sys/fs/cgroup/memory" + v1 + name, "memory.limit_in_bytes", limit)) return;
    if (!v2.empty() && try_make("/sys/fs/cgroup" + v2 + name, "memory.max", limit)) return;
}

ChildCgroup::~ChildCgroup() {
    if (!dir_.empty()) rmdir(dir_.c_str());
}

bool ChildCgroup::try_make(const std::string &dir, const char *limit_file, uint64_t limit) {
    // The name carries the process id, so a directory that already exists is taken over and its
    // limit written anew.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        why_not_ += "cannot make " + dir + ": " + strerror(errno) + "; ";
        return false;
    }
    std::ofstream f(dir + "/" + limit_file);
    f << limit << "\n";
    // Closing flushes the buffered number to the kernel, so a rejected limit shows in the stream's
    // state only after this.
    f.close();
    if (!f) {
        why_not_ += "cannot write " + dir + "/" + limit_file + "; ";
        rmdir(dir.c_str());
        return false;
    }
    dir_ = dir;
    return true;
}

RunInput::RunInput() {
    // The digest is taken over the raw text, not over the .xz file made from it.
    std::string raw = text_bytes(64 * 1024, 3);
    path = dir.write("in.xz", xz_reference(raw, 0));
    digest = sha512_hex(raw);
}

// Gives the driver's arguments in order: path, a size of 1 MiB, which is ample for the 64 KiB of
// text, digest, -1 for both minimum and maximum, then the levels. With no levels the run only
// loads the input.
std::vector<std::string> RunInput::args(const std::vector<std::string> &levels) const {
    std::vector<std::string> a = {path, "1", digest, "-1", "-1"};
    a.insert(a.end(), levels.begin(), levels.end());
    return a;
}
