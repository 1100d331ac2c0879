// Parallel chunked compression: the input is cut into chunks of a size set
// by the preset's dictionary; each chunk becomes one independent .xz stream,
// compressed by a member of an OpenMP thread team into a temporary in-memory
// file of its own, and the main thread appends the temporaries in order.
#include "oxz.h"

#include <omp.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lzma.h>

#include "tolp_mem_io.h"
#include "tolp_xz.h"

namespace {

// A chunk holds this many dictionaries' worth of input: enough that the
// encoder finds most of the matches a single stream would.
const double opt_context_size = 3.0;
// The unit the chunk size is brought to; not the memory page size.
const uint64_t page_size = 1048576;
// Input bytes per lzma_code call.
constexpr int64_t piece_size = 1048576;

// One line of oxz_error's form, without writing it.
std::string oxz_vline(int errnum, const char *format, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    std::string line = "tolp_oxz: ";
    size_t head = line.size();
    line.resize(head + static_cast<size_t>(n > 0 ? n : 0) + 1);
    vsnprintf(line.data() + head, line.size() - head, format, again);
    va_end(again);
    line.resize(line.size() - 1);
    if (errnum != 0) {
        char text[256];
        line += ": ";
        line += tolp_strerror(errnum, text, sizeof text);
    }
    line += '\n';
    return line;
}

__attribute__((format(printf, 2, 3))) std::string oxz_line(int errnum, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = oxz_vline(errnum, format, ap);
    va_end(ap);
    return line;
}

// What stopped a chunk, kept by the team member that ran it. Only the main
// thread reports, once the team has joined: a member that ended the process
// would race the others, and two calls of exit are undefined.
struct chunk_failure {
    int status = 0;        // 0: the chunk's stream is complete
    FILE *stream = stderr; // where its line goes
    std::string line;      // whole, with its line end
};

// Points the encoder's output at the free room of temporary file f. The
// encoder writes straight into the file: staging its output in a buffer of
// its own would copy every byte once more. The file holds the bound of a
// chunk's stream, so it is never full before the stream ends; should it be,
// it grows by one piece, not by doubling. A failed growth is told in
// `failure`.
bool aim_output(lzma_stream &strm, tolp_fd_t *tmpfds, int p, chunk_failure &failure) {
    tolp_fd_t &f = tmpfds[p];
    if (f.len == f.limit && tolp_mem_resize(tmpfds, p, f.limit + piece_size) != 0) {
        failure = {1, stderr,
                   oxz_line(errno, "growing the temporary file of chunk %d to %" PRId64 " bytes failed", p,
                            f.limit + piece_size)};
        return false;
    }
    strm.next_out = f.buf + f.len;
    strm.avail_out = static_cast<size_t>(f.limit - f.len);
    return true;
}

// Counts what the last lzma_code call wrote into temporary file f.
void took_output(const lzma_stream &strm, tolp_fd_t &f) {
    f.len = strm.next_out - f.buf;
    f.pos = f.len;
}

// Compresses chunk p of the batch that starts at m (rd bytes) into one
// complete .xz stream in temporary file p, which is empty. Runs on a team
// member; it writes nothing but its own locals, record p of tmpfds and its
// failure record, which stays untouched when the chunk succeeds.
// `options` is the preset's record, copied here because init_encoder fills
// the record it is given.
void compress_chunk(int64_t p, const unsigned char *m, int64_t rd, int64_t chunk_size,
                    uint32_t preset, lzma_check check, const lzma_options_lzma &options,
                    tolp_fd_t *tmpfds, chunk_failure &failure) {
    int64_t len = rd - p * chunk_size;
    if (len > chunk_size) len = chunk_size;
    const unsigned char *chunk = m + p * chunk_size;
    int fd = static_cast<int>(p);
    tolp_fd_t &out = tmpfds[fd];

    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = &tolp_lzma_allocator;
    lzma_options_lzma chunk_options = options;
    if (!init_encoder(&strm, &chunk_options, preset, check, &failure.line)) {
        failure.status = 1;
        failure.stream = stdout;
        lzma_end(&strm);
        return;
    }

    lzma_ret ret;
    for (int64_t pt = 0; pt < len; pt += piece_size) {
        strm.next_in = chunk + pt;
        strm.avail_in = static_cast<size_t>(len - pt < piece_size ? len - pt : piece_size);
        do {
            if (!aim_output(strm, tmpfds, fd, failure)) break;
            ret = lzma_code(&strm, LZMA_RUN);
            if (ret != LZMA_OK) failure = {1, stderr, oxz_line(0, "error in LZMA_RUN")};
            took_output(strm, out);
        } while (failure.status == 0 && strm.avail_in != 0);
        if (failure.status != 0) break;
    }

    if (failure.status == 0) {
        do {
            if (!aim_output(strm, tmpfds, fd, failure)) break;
            ret = lzma_code(&strm, LZMA_FINISH);
            if (ret != LZMA_OK && ret != LZMA_STREAM_END)
                failure = {1, stderr, oxz_line(0, "error in LZMA_FINISH")};
            took_output(strm, out);
        } while (failure.status == 0 && ret == LZMA_OK);
    }

    lzma_end(&strm);
}

// Reports the batch's failures in chunk order, each line whole, and ends the
// process once, with the first one's status. Returns when there is none.
void report_failures(const std::vector<chunk_failure> &failures) {
    int status = 0;
    for (const chunk_failure &f : failures) {
        if (f.status == 0) continue;
        if (status == 0) status = f.status;
        // Standard output is flushed around each line, so that lines on the
        // two streams keep their order where both go to one place.
        fflush(stdout);
        fwrite(f.line.data(), 1, f.line.size(), f.stream);
        fflush(stdout);
    }
    if (status != 0) exit(status);
}

} // namespace

void compressStream(int fi, int fo, uint32_t preset) {
    lzma_check check = (preset & LZMA_PRESET_EXTREME) ? LZMA_CHECK_SHA256 : LZMA_CHECK_CRC64;
    lzma_options_lzma lzma_options;
    // A rejected preset leaves the record unfilled, and its dict_size would
    // make a meaningless chunk size; stop before any work.
    if (lzma_lzma_preset(&lzma_options, preset))
        oxz_error(1, 0, "preset %u is not supported by liblzma", preset);

    int64_t chunk_size = oxz_chunk_size(lzma_options.dict_size);
    int64_t L = tolp_mem_get_length(tolp_fd, MAX_TOLP_FD, fi);
    int64_t max_threads = omp_get_max_threads();
    int64_t threads = oxz_threads(max_threads, L, chunk_size);
    if (threads < max_threads) {
        fprintf(stderr,
                "requested threads limited to only those that will do actual work: %" PRIu64 " / %" PRIu64
                " => %" PRIu64 "\n",
                static_cast<uint64_t>(L), static_cast<uint64_t>(chunk_size), static_cast<uint64_t>(threads));
    } else {
        fprintf(stderr, "work available for up to %" PRIu64 " / %" PRIu64 " => %" PRIu64 " threads\n",
                static_cast<uint64_t>(L), static_cast<uint64_t>(chunk_size),
                static_cast<uint64_t>(L / chunk_size + 1));
    }

    auto nfds = static_cast<unsigned int>(threads);
    tolp_fd_t *tmpfds = tolp_mem_alloc_fds(nfds);
    if (!tmpfds) oxz_error(1, errno, "error allocating the table of %u temporary files", nfds);
    // Room for the largest stream a chunk can become (incompressible data
    // comes out a little larger than it went in).
    for (unsigned int p = 0; p < nfds; p++) tmpfds[p].limit = oxz_stream_bound(chunk_size);
    // Untouched: pages are only faulted in where a stream lands.
    tolp_mem_init(tmpfds, nfds, 0);

    fprintf(stderr, "context size per thread: %u KB\n", static_cast<unsigned>(chunk_size >> 10));

    const unsigned char *first = tolp_fd[fi].buf;
    const unsigned char *m = first;
    while (m < first + L) {
        // Emptied by hand: zeroing the old streams, as tolp_mem_reset does,
        // would be one more pass over them that nobody reads.
        for (unsigned int p = 0; p < nfds; p++) {
            tmpfds[p].open = 1;
            tmpfds[p].len = 0;
            tmpfds[p].pos = 0;
        }
        int64_t rd = threads * chunk_size;
        if (L - (m - first) <= rd) rd = L - (m - first);
        int64_t n = (rd + chunk_size - 1) / chunk_size;

        // Entry p of tmpfds receives chunk p whichever member runs it, so the
        // output does not depend on the team's size or its division.
        std::vector<chunk_failure> failures(static_cast<size_t>(n));
#pragma omp parallel for num_threads(threads) schedule(static)
        for (int64_t p = 0; p < n; p++)
            compress_chunk(p, m, rd, chunk_size, preset, check, lzma_options, tmpfds,
                           failures[static_cast<size_t>(p)]);
        report_failures(failures);

        m += rd;

        // Each stream is appended whole, in one copy.
        for (unsigned int p = 0; p < nfds; p++) {
            int fd = static_cast<int>(p);
            if (tmpfds[p].len > 0 &&
                tolp_mem_fwrite(tolp_fd, MAX_TOLP_FD, tmpfds[p].buf, tmpfds[p].len, 1, fo) != 1)
                oxz_error(1, errno, "writing to archive failed");
            if (tolp_mem_close(tmpfds, nfds, fd) != 0) oxz_error(0, errno, "I/O error in temp file");
        }
    }

    if (close_stream(fi) != 0) oxz_error(0, errno, "I/O error in input file");
    tolp_mem_free_fds(tmpfds, nfds);
    if (close_stream(fo) != 0) oxz_error(0, errno, "I/O error in target archive");
}

int64_t oxz_chunk_size(uint32_t dict_size) {
    auto chunk_size = static_cast<int64_t>(static_cast<double>(dict_size) * opt_context_size);
    // Adds a whole unit and rounds down: a product of exactly k MiB becomes
    // k + 1 MiB.
    return static_cast<int64_t>((static_cast<uint64_t>(chunk_size) + page_size) & -page_size);
}

int64_t oxz_stream_bound(int64_t len) {
    // liblzma's bound is made for its single-call encoder, whose data ends
    // in uncompressed pieces of 64 KiB with a 3-byte header each where
    // compression does not pay. The streaming encoder may also end a piece
    // as an LZMA chunk that saved less than its header of up to 6 bytes:
    // 3 bytes more per 64 KiB, and one piece more, cover that.
    auto n = static_cast<size_t>(len);
    return static_cast<int64_t>(lzma_stream_buffer_bound(n) + 3 * (n / 65536 + 1));
}

int64_t oxz_output_bound(int64_t length, int64_t chunk_size) {
    // Saturates: a length whose bound passes 64 bits cannot be held anyway.
    int64_t whole = length / chunk_size, rest = length % chunk_size, all;
    if (__builtin_mul_overflow(whole, oxz_stream_bound(chunk_size), &all) ||
        __builtin_add_overflow(all, rest > 0 ? oxz_stream_bound(rest) : 0, &all))
        return INT64_MAX;
    return all;
}

int64_t oxz_threads(int64_t max_threads, int64_t length, int64_t chunk_size) {
    // No more threads than there is work for. L / chunk_size + 1 leaves one
    // thread without a chunk when L is a whole number of chunks.
    int64_t work = length / chunk_size + 1;
    return max_threads * chunk_size > length && work < max_threads ? work : max_threads;
}

int close_stream(int f) {
    if (tolp_empty(f) == 0) return 0;
    // A successful close leaves no system error for the caller's message.
    if (tolp_mem_close(tolp_fd, MAX_TOLP_FD, f) == 0) errno = 0;
    return -1;
}

void oxz_error(int status, int errnum, const char *format, ...) {
    // Formatted first and written in one call, so that a line never mixes
    // with another thread's output.
    va_list ap;
    va_start(ap, format);
    std::string line = oxz_vline(errnum, format, ap);
    va_end(ap);
    fwrite(line.data(), 1, line.size(), stderr);
    if (status != 0) exit(status);
}
