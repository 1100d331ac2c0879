// Fuzzes the driver's start-up: the command line comes from the fuzzer's
// bytes (arguments ended by NUL bytes; a last one may lack it) after the
// program name "tolp", and runs through the driver's main, renamed
// tolp_main, up to the point where an accepted run builds its table.
//
// Why it is built this way: tolp_main refuses a command line by calling
// exit, and an accepted one goes on to allocate and touch two files of at
// least 254 MiB and to load the input. Neither suits a fuzzer that runs
// thousands of inputs a second in one process, and a forked child per input
// would hide its coverage from libFuzzer. So this program is linked with
// --wrap for three symbols, active only while an input runs:
//  - exit returns to the target through longjmp, with the status;
//  - tolp_mem_alloc_fds, the first thing an accepted run does after its
//    checks, returns to the target through longjmp, so nothing big is made;
//  - malloc records what the driver allocates (its digest buffers, which it
//    keeps for the whole process by design), so that the target frees them
//    afterwards and memory stays flat.
// Skipping the rest of tolp_main this way is sound: its start-up has no
// object with a destructor.
//
// Standard output and standard error are caught by pointing stdout and
// stderr at memory streams for the run; sanitizer and libFuzzer reports write
// to the file descriptors and still show.
//
// Every outcome is checked against the rules of the command line: which line,
// on which stream, with which status, and that an accepted size fits in the
// machine's memory.
#include <omp.h>
#include <setjmp.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tolp_mem_io.h"

int tolp_main(int argc, char **argv);

extern "C" {
void *__real_malloc(size_t size);
[[noreturn]] void __real_exit(int status);
tolp_fd_t *__real__Z18tolp_mem_alloc_fdsj(unsigned int fd_limit);
}

namespace {

constexpr int kExited = 1;          // setjmp value: kExited + status
constexpr int kReachedTable = 1000; // setjmp value: the run was accepted
constexpr int64_t kMiB = 1048576;

jmp_buf g_jump;
thread_local bool g_running = false;
void *g_kept[16];
int g_nkept = 0;

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "fuzz_cli: %s\n%s\n", what, detail.c_str());
    abort();
}

struct Outcome {
    bool accepted = false; // reached the run's table
    int status = -1;       // exit status when it did not
    std::string out, err;
};

Outcome run_driver(std::vector<std::string> &args) {
    std::vector<char *> argv;
    static char prog[] = "tolp";
    argv.push_back(prog);
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    char *out_text = nullptr, *err_text = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE *mem_out = open_memstream(&out_text, &out_len);
    FILE *mem_err = open_memstream(&err_text, &err_len);
    if (!mem_out || !mem_err) fail("open_memstream", "");
    FILE *saved_out = stdout, *saved_err = stderr;
    stdout = mem_out;
    stderr = mem_err;
    g_nkept = 0;

    Outcome o;
    g_running = true;
    int how = setjmp(g_jump);
    if (how == 0) {
        tolp_main(static_cast<int>(argv.size() - 1), argv.data());
        g_running = false;
        stdout = saved_out;
        stderr = saved_err;
        fail("tolp_main returned from start-up", "");
    }
    g_running = false;
    stdout = saved_out;
    stderr = saved_err;
    fclose(mem_out);
    fclose(mem_err);
    o.out.assign(out_text, out_len);
    o.err.assign(err_text, err_len);
    free(out_text);
    free(err_text);
    for (int i = 0; i < g_nkept; i++) free(g_kept[i]);
    if (how == kReachedTable)
        o.accepted = true;
    else
        o.status = how - kExited;
    return o;
}

int64_t physical_memory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page : -1;
}

std::string describe(const std::vector<std::string> &args, const Outcome &o) {
    std::string d = "arguments:";
    for (const auto &a : args) d += " '" + a.substr(0, 200) + (a.size() > 200 ? "...'" : "'");
    d += "\naccepted=" + std::to_string(o.accepted) + " status=" + std::to_string(o.status);
    d += "\nstdout: " + o.out.substr(0, 1000) + "\nstderr: " + o.err.substr(0, 1000);
    return d;
}

void check(bool ok, const char *what, const std::vector<std::string> &args, const Outcome &o) {
    if (!ok) fail(what, describe(args, o));
}

long parse_number(const std::string &s) { return strtol(s.c_str(), nullptr, 10); }

unsigned __int128 decimal(const char *digits) {
    unsigned __int128 v = 0;
    for (; *digits; digits++) v = v * 10 + static_cast<unsigned>(*digits - '0');
    return v;
}

} // namespace

extern "C" void *__wrap_malloc(size_t size) {
    void *p = __real_malloc(size);
    if (g_running && p) {
        if (g_nkept == static_cast<int>(sizeof g_kept / sizeof g_kept[0]))
            fail("the driver's start-up allocates more than expected", "");
        g_kept[g_nkept++] = p;
    }
    return p;
}

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (g_running) longjmp(g_jump, kExited + (status & 0xff));
    __real_exit(status);
}

extern "C" tolp_fd_t *__wrap__Z18tolp_mem_alloc_fdsj(unsigned int fd_limit) {
    if (g_running) longjmp(g_jump, kReachedTable);
    return __real__Z18tolp_mem_alloc_fdsj(fd_limit);
}

// The start-up asks the OpenMP runtime for its thread count, and LLVM's
// runtime keeps the standard streams it finds when it first starts: it must
// start now, not during a run whose streams point at memory.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    omp_get_max_threads();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args;
    for (size_t start = 0; start < size;) {
        const void *nul = memchr(data + start, 0, size - start);
        size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
        args.emplace_back(reinterpret_cast<const char *>(data + start), end - start);
        start = end + 1;
    }
    Outcome o = run_driver(args);

    const std::string usage = "Usage: tolp <input filename> <input size> <input raw SHA-512> "
                              "<compressed minimum> <compressed maximum> <compression level, ...>\n";
    const size_t nargs = args.size();
    if (nargs >= 3 && args[2].size() != 128) {
        check(!o.accepted && o.status == 1 && o.out.empty() &&
                  o.err == "Error: Supplied original hash value is not the correct length to be "
                           "SHA-512\n",
              "digest of the wrong length not refused with its line", args, o);
        return 0;
    }
    long input_size = nargs >= 2 ? parse_number(args[1]) : 0;
    long lo = nargs >= 4 ? parse_number(args[3]) : -1;
    long hi = nargs >= 5 ? parse_number(args[4]) : -1;
    if (hi < 0) hi = lo;
    if (nargs < 5 || input_size <= 0 || lo == 0 || hi == 0) {
        check(!o.accepted && o.status == 1 && o.out == usage && o.err.empty(),
              "incomplete or invalid command line not refused with the usage line", args, o);
        return 0;
    }

    std::string banner = "TOLP XZ driver: input=" + args[0] + " insize=" + std::to_string(input_size) + "\n";
    check(o.out == banner, "accepted command line without exactly its banner", args, o);
    int64_t memory = physical_memory();
    bool fits_64_bits = input_size <= INT64_MAX / kMiB;
    if (o.accepted) {
        check(o.err.empty(), "accepted run wrote to standard error", args, o);
        check(fits_64_bits && (memory < 0 || input_size * kMiB <= memory / 2),
              "a size the machine cannot hold twice was accepted", args, o);
        return 0;
    }
    check(o.status == 1, "size refused with a status other than 1", args, o);
    if (!fits_64_bits) {
        check(o.err == "Error: input size " + std::to_string(input_size) +
                           " MiB is too large: its byte count does not fit in 64 bits\n",
              "size beyond 64 bits not refused with its line", args, o);
        return 0;
    }
    // The line names the size, the level that sets the peak if one does,
    // what the run needs and what the process may use, and which limit
    // binds; the need of the largest sizes passes 64 bits.
    const std::string head = "Error: input size " + std::to_string(input_size) + " MiB";
    size_t needs = o.err.find(" needs ");
    const std::string may_use = " bytes of memory, but this process may use ";
    size_t may = o.err.find(may_use);
    size_t open = o.err.find(" bytes (", may == std::string::npos ? 0 : may + 1);
    check(o.err.compare(0, head.size(), head) == 0 && needs != std::string::npos && may != std::string::npos &&
              open != std::string::npos && o.err.size() > open + 10 && o.err.compare(o.err.size() - 2, 2, ")\n") == 0,
          "size refusal line does not have its shape", args, o);
    std::string level = o.err.substr(head.size(), needs - head.size());
    std::string needed_text = o.err.substr(needs + 7, may - needs - 7);
    std::string have_text = o.err.substr(may + may_use.size(), open - may - may_use.size());
    std::string source = o.err.substr(open + 8, o.err.size() - open - 10);
    bool level_ok = level.empty() || (level.compare(0, 10, " at level ") == 0 && level.size() >= 11 &&
                                      level.size() <= 12 && level[10] >= '0' && level[10] <= '9' &&
                                      (level.size() == 11 || level[11] == 'e'));
    bool digits_ok = !needed_text.empty() && !have_text.empty() &&
                     needed_text.find_first_not_of("0123456789") == std::string::npos &&
                     have_text.find_first_not_of("0123456789") == std::string::npos;
    bool source_ok = source == "available memory" || source == "memory cgroup limit" ||
                     source == "address-space limit" || source == "data-size limit" || source == "physical memory";
    check(level_ok && digits_ok && source_ok, "size refusal line does not say what was asked and what there is",
          args, o);
    unsigned __int128 needed = decimal(needed_text.c_str()), have = decimal(have_text.c_str());
    check(needed > have && have <= static_cast<unsigned __int128>(memory) &&
              needed >= static_cast<unsigned __int128>(input_size) * kMiB * 2,
          "size refusal does not need more than the process may use", args, o);
    return 0;
}
