// Run-level glue: loading the input, file digests, codec wrappers and the
// digest text helpers.
#include "tolp_mem_run.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lzma.h>

#include <omp.h>

#include "oxz.h"
#include "sha512.h"
#include "tolp_mem_ledger.h"
#include "tolp_stack.h"
#include "tolp_times.h"
#include "tolp_xz.h"

tolp_mem_budget_t tolp_mem_budget = {0, 0};

namespace {

// The loader's descriptors must index the table it is given.
void check_load_fd(const char *role, int fd, tolp_fd_t *fds, unsigned int fd_limit) {
    if (fd < 0 || static_cast<unsigned int>(fd) >= fd_limit) {
        fprintf(stderr, "tolp_mem_load: in-mem fd %s %d@%p is out of range: < 0 || >= fd_limit %u\n",
                role, fd, static_cast<void *>(fds), fd_limit);
        exit(1);
    }
}

constexpr int64_t kMiB = 1048576;

uint64_t to_u64(tolp_u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v); }

// The page tables that map `bytes` more, as the rule counts them.
uint64_t with_page_tables(uint64_t bytes) {
    uint64_t sum;
    if (__builtin_add_overflow(bytes, (bytes + TOLP_PAGE_TABLE_SHARE - 1) / TOLP_PAGE_TABLE_SHARE, &sum))
        return UINT64_MAX;
    return sum;
}

// How much more than it holds the whole run may still take now, as the
// start-up check counts it: the limit and what the run holds, less its
// need so far.
uint64_t run_room(const tolp_mem_limit_t &now) {
    const tolp_u128 may = static_cast<tolp_u128>(now.bytes) + now.held;
    return may > tolp_mem_budget.need ? to_u64(may - tolp_mem_budget.need) : 0;
}

// The need a refusal prints for `extra` bytes more now and the run's need
// grown by `more`: the larger of the two, each beside the limit as
// held + bytes, so the one that does not fit shows.
tolp_u128 need_to_print(const tolp_mem_limit_t &now, uint64_t extra, uint64_t more) {
    const tolp_u128 now_need = static_cast<tolp_u128>(now.held) + extra;
    const tolp_u128 whole = tolp_mem_budget.need + more;
    return now_need > whole ? now_need : whole;
}

// Where the loader needs more than the rule counted: what the process may
// still take now (its limits, other runs' reservations) must hold `extra`
// bytes more than it holds, and the run's whole need, grown by `grow`
// bytes, must fit as at start-up; when both do, the reservation grows to
// it. Returns the limit read now; *fits says whether it held, and *need
// what a refusal prints.
tolp_mem_limit_t take_more(uint64_t extra, uint64_t grow, bool *fits, tolp_u128 *need) {
    const uint64_t more = with_page_tables(grow);
    tolp_times_pause();
    tolp_mem_limit_t now = tolp_mem_limit_reserve(to_u64(tolp_mem_budget.need + more));
    tolp_times_resume();
    *fits = extra <= now.bytes && more <= run_room(now);
    *need = need_to_print(now, extra, more);
    if (*fits) tolp_mem_budget.need += more;
    return now;
}

// The least the loader's temporary file grows by: reading on in smaller
// steps would only make more of them.
constexpr int64_t kLeastGrowth = 1048576;

// Grows the loader's temporary file, which the input has filled: by its
// size again, or by as much as the process may still take beside what the
// rest of the load needs (its decoder, then the levels: the rule's peak).
// Where not even kLeastGrowth fits, an endless or huge input ends with a
// line instead of a kill by the kernel.
void grow_loader_file(tolp_fd_t *fds, int tmpfd, const char *filename) {
    tolp_fd_t &tmp = fds[tmpfd];
    const uint64_t rest = tolp_mem_budget.loader;
    tolp_times_pause();
    tolp_mem_limit_t now = tolp_mem_limit_of_process();
    tolp_times_resume();
    uint64_t room = now.bytes > rest ? now.bytes - rest : 0;
    // With its page tables, the step must also fit in what the run's whole
    // need may still grow by.
    const uint64_t whole = run_room(now) / (TOLP_PAGE_TABLE_SHARE + 1) * TOLP_PAGE_TABLE_SHARE;
    if (whole < room) room = whole;
    int64_t step = tmp.limit < INT64_MAX / 2 ? tmp.limit : INT64_MAX / 2;
    if (static_cast<uint64_t>(step) > room) step = static_cast<int64_t>(room / kMiB * kMiB);
    bool fits = step >= kLeastGrowth;
    tolp_u128 need = 0;
    if (fits) now = take_more(static_cast<uint64_t>(step) + rest, static_cast<uint64_t>(step), &fits, &need);
    if (!fits) {
        char need_buf[40], limit_buf[40];
        if (step < kLeastGrowth) need = need_to_print(now, kLeastGrowth + rest, with_page_tables(kLeastGrowth));
        fprintf(stderr,
                "tolp_mem_load: %s is too large: reading past its first %" PRId64 " bytes needs %s bytes of "
                "memory, but this process may use %s bytes (%s)%s\n",
                filename, tmp.len, tolp_u128_text(need, need_buf),
                tolp_u128_text(static_cast<tolp_u128>(now.held) + now.bytes, limit_buf), now.source,
                tolp_mem_reserved_note(now, to_u64(static_cast<tolp_u128>(kLeastGrowth) + rest)).c_str());
        exit(1);
    }
    fd_grow_to(fds, tmpfd, tmp.limit + step, "tolp_mem_load");
}


// The stream decoder's own state beside its filter's: the index hash and
// the block decoder, a few KiB; counted generously.
constexpr uint64_t kStreamDecoderState = 65536;

// `tail` says how much of the limit other runs' reservations took
// (tolp_mem_reserved_note).
[[noreturn]] void refuse_run(int64_t size_mib, const char *level, tolp_u128 need,
                             tolp_u128 limit, const char *source, const std::string &tail) {
    // The need of the largest sizes passes 64 bits: printed whole.
    char at_level[32] = "", need_buf[40], limit_buf[40];
    if (level) snprintf(at_level, sizeof at_level, " at level %s", level);
    fprintf(stderr, "Error: input size %" PRId64 " MiB%s needs %s bytes of memory, but this process may use %s bytes (%s)%s\n",
            size_mib, at_level, tolp_u128_text(need, need_buf), tolp_u128_text(limit, limit_buf), source, tail.c_str());
    exit(1);
}

// What a decoder of the block whose header is among the n bytes at `bh`
// needs, for a stream with integrity check `check`; 0 when they do not tell.
uint64_t block_decoder_need(const uint8_t *bh, size_t n, lzma_check check) {
    if (n < 1) return 0;
    lzma_block block{};
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    block.version = 0;
    block.check = check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(bh[0]);
    if (bh[0] == 0 || n < block.header_size || lzma_block_header_decode(&block, nullptr, bh) != LZMA_OK) return 0;
    uint64_t need = lzma_raw_decoder_memusage(filters);
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; i++) free(filters[i].options);
    return need == UINT64_MAX ? 0 : need + kStreamDecoderState;
}

// What a decoder of the .xz data that begins with the n bytes at `head`
// needs, from its first block header; 0 when those bytes do not tell.
uint64_t xz_decoder_need(const uint8_t *head, size_t n) {
    lzma_stream_flags flags;
    if (n < LZMA_STREAM_HEADER_SIZE + 1 || lzma_stream_header_decode(&flags, head) != LZMA_OK) return 0;
    const uint8_t *bh = head + LZMA_STREAM_HEADER_SIZE;
    if (bh[0] == 0) return kStreamDecoderState; // no block: the index follows
    return block_decoder_need(bh, n - LZMA_STREAM_HEADER_SIZE, flags.check);
}

// The most that any block of the .xz file open at fd (`size` bytes) needs
// to decode; 0 when its streams cannot be read from its end (a damaged or
// cut file, which the loader then reports). liblzma's file information
// decoder walks the streams back from the end, footer, index and header of
// each; then each block's header is read where the index puts it.
uint64_t xz_file_blocks_need(int fd, uint64_t size) {
    // The combined index takes some bytes per block: this holds millions.
    constexpr uint64_t kIndexMemory = 64 * 1048576;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index *index = nullptr;
    if (lzma_file_info_decoder(&strm, &index, kIndexMemory, size) != LZMA_OK) return 0;
    uint8_t buf[8192];
    uint64_t pos = 0;
    lzma_ret rc = LZMA_OK;
    for (;;) {
        if (strm.avail_in == 0) {
            ssize_t got = pread(fd, buf, sizeof buf, static_cast<off_t>(pos));
            if (got <= 0) break;
            pos += static_cast<uint64_t>(got);
            strm.next_in = buf;
            strm.avail_in = static_cast<size_t>(got);
        }
        rc = lzma_code(&strm, LZMA_RUN);
        if (rc == LZMA_SEEK_NEEDED) {
            pos = strm.seek_pos;
            strm.avail_in = 0;
        } else if (rc != LZMA_OK) {
            break;
        }
    }
    lzma_end(&strm);
    if (rc != LZMA_STREAM_END) return 0;
    uint64_t need = kStreamDecoderState; // streams without a block
    lzma_index_iter it;
    lzma_index_iter_init(&it, index);
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
        uint8_t bh[LZMA_BLOCK_HEADER_SIZE_MAX];
        ssize_t got = pread(fd, bh, sizeof bh, static_cast<off_t>(it.block.compressed_file_offset));
        uint64_t n = got > 0 ? block_decoder_need(bh, static_cast<size_t>(got), it.stream.flags->check) : 0;
        if (n == 0) {
            need = 0;
            break;
        }
        if (n > need) need = n;
    }
    lzma_index_end(index, nullptr);
    return need;
}

// The loader's decoding of file tmpfd (from position 0) into file num. It
// goes as uncompressStream goes, through the same 8 KiB pieces and with the
// same lines, with two differences: file num keeps only the first `keep`
// bytes while the digest takes them all, so an input that decompresses to
// far more than the run needs (a decompression bomb) never grows the file;
// and liblzma may give its decoder only what the process may still use.
struct load_decode_t {
    int64_t total; // bytes decompressed, kept or not
    lzma_ret rc;   // the decoder's last result
};

load_decode_t load_decode(tolp_fd_t *fds, int tmpfd, int num, int64_t keep, sha512_state *ctx,
                          const char *filename) {
    constexpr size_t piece = 8192;
    tolp_fd_t &tmp = fds[tmpfd];
    tolp_fd_t &target = fds[num];
    load_decode_t r{0, LZMA_OK};
    int64_t hashed = 0; // of the kept bytes

    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = &tolp_lzma_allocator;
    if (!init_decoder(&strm)) {
        r.rc = LZMA_PROG_ERROR; // its line is printed
        return r;
    }
    // What the rule counted for it, or what the process may still have now,
    // where another process has taken memory since start-up.
    tolp_times_pause();
    tolp_mem_limit_t now = tolp_mem_limit_of_process();
    tolp_times_resume();
    // liblzma takes 0 as 1 byte.
    lzma_ret set = lzma_memlimit_set(&strm, tolp_mem_budget.loader < now.bytes ? tolp_mem_budget.loader : now.bytes);
    unsigned char out[piece];
    lzma_action action = LZMA_RUN;
    strm.next_out = out;
    strm.avail_out = piece;
    do {
        if (strm.avail_in == 0 && tmp.pos < tmp.len) {
            int64_t n = tmp.len - tmp.pos < static_cast<int64_t>(piece) ? tmp.len - tmp.pos : piece;
            strm.next_in = tmp.buf + tmp.pos;
            strm.avail_in = static_cast<size_t>(n);
            tmp.pos += n;
            // Finish together with the last input, so the decoder knows that
            // no further stream may follow.
            if (tmp.pos >= tmp.len) action = LZMA_FINISH;
        }
        r.rc = set == LZMA_OK ? lzma_code(&strm, action) : set;
        if (r.rc == LZMA_MEMLIMIT_ERROR) {
            // More than was counted (a later stream's dictionary, an input
            // whose headers were not read at start-up) or than is left now:
            // the decoder goes on where the process may really have it.
            const uint64_t decoder = lzma_memusage(&strm);
            const uint64_t counted = tolp_mem_budget.loader;
            bool fits;
            tolp_u128 need;
            now = take_more(decoder, decoder > counted ? decoder - counted : 0, &fits, &need);
            set = fits ? lzma_memlimit_set(&strm, decoder) : LZMA_MEMLIMIT_ERROR;
            if (set != LZMA_OK) {
                lzma_end(&strm);
                char need_buf[40], limit_buf[40];
                const tolp_u128 limit = static_cast<tolp_u128>(now.held) + now.bytes;
                fprintf(stderr,
                        "tolp_mem_load: %s needs %s bytes of memory to decompress, %" PRIu64 " of them for its "
                        "decoder, but this process may use %s bytes (%s)%s\n",
                        filename, tolp_u128_text(need, need_buf), static_cast<uint64_t>(decoder),
                        tolp_u128_text(limit, limit_buf), now.source, tolp_mem_reserved_note(now, decoder).c_str());
                exit(1);
            }
            if (decoder > counted) tolp_mem_budget.loader = decoder;
            // What the decoder wrote before it stopped is taken below.
            r.rc = LZMA_OK;
        }
        if (strm.avail_out == 0 || r.rc == LZMA_STREAM_END) {
            const int64_t n = static_cast<int64_t>(piece - strm.avail_out);
            const int64_t kept = r.total < keep ? r.total : keep;
            const int64_t take = keep - kept < n ? keep - kept : n;
            if (take > 0) {
                while (target.limit < kept + take) fd_grow(fds, num, "tolp_mem_load");
                memcpy(target.buf + kept, out, static_cast<size_t>(take));
                target.len = kept + take;
                for (; target.len - hashed >= TOLP_DIGEST_PIECE; hashed += TOLP_DIGEST_PIECE)
                    sha_process(ctx, target.buf + hashed, TOLP_DIGEST_PIECE);
            }
            if (take < n) {
                // Past what is kept: the kept bytes are digested first.
                if (target.len > hashed) sha_process(ctx, target.buf + hashed, static_cast<uint32_t>(target.len - hashed));
                hashed = target.len;
                sha_process(ctx, out + take, static_cast<uint32_t>(n - take));
            }
            r.total += n;
            strm.next_out = out;
            strm.avail_out = piece;
        }
    } while (r.rc == LZMA_OK);
    lzma_end(&strm);
    if (target.len > hashed) sha_process(ctx, target.buf + hashed, static_cast<uint32_t>(target.len - hashed));
    if (r.rc != LZMA_STREAM_END && r.rc != LZMA_PROG_ERROR)
        tolp_xz_decode_error(r.rc);
    return r;
}

// memcpy of n bytes that do not overlap. One core moves only a share of the
// memory bandwidth, so a large copy (repeating the input to gigabytes) is
// cut into 1 MiB pieces for a thread team.
void copy_on_team(unsigned char *dst, const unsigned char *src, int64_t n) {
    constexpr int64_t piece = 1048576;
    const int64_t pieces = (n + piece - 1) / piece;
#pragma omp parallel for schedule(static) if (pieces >= 8)
    for (int64_t k = 0; k < pieces; k++) {
        const int64_t off = k * piece;
        memcpy(dst + off, src + off, static_cast<size_t>(n - off < piece ? n - off : piece));
    }
}

// The first bits/8 bytes of sum as lower-case hex.
std::string sum_text(const unsigned char *sum, int bits) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < bits / 8; i++) {
        text += digits[sum[i] >> 4];
        text += digits[sum[i] & 15];
    }
    return text;
}

} // namespace

int64_t tolp_run_capacity(int64_t size) { return size > TOLP_READ_PIECE ? size : TOLP_READ_PIECE; }

bool tolp_parse_level(const char *arg, uint32_t *lev) {
    if (arg[0] < '0' || arg[0] > '9') return false;
    *lev = static_cast<uint32_t>(arg[0] - '0') | (arg[1] == 'e' ? LZMA_PRESET_EXTREME : 0);
    return true;
}

const char *tolp_level_name(uint32_t lev, char (&buf)[16]) {
    snprintf(buf, sizeof buf, "%u%s", lev & ~LZMA_PRESET_EXTREME, lev & LZMA_PRESET_EXTREME ? "e" : "");
    return buf;
}

bool tolp_level_need(uint32_t preset, int64_t size, int64_t max_threads, tolp_level_need_t *need) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset)) return false;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    tolp_level_need_t n;
    n.chunk_size = oxz_chunk_size(options.dict_size);
    n.threads = oxz_threads(max_threads, size, n.chunk_size);
    n.chunks = size / n.chunk_size + (size % n.chunk_size != 0); // no overflow near 2^63
    n.busy = n.chunks < n.threads ? n.chunks : n.threads;
    n.encoder = lzma_raw_encoder_memusage(filters);
    n.decoder = lzma_raw_decoder_memusage(filters);
    n.stream_bound = oxz_stream_bound(n.chunk_size);
    n.output_bound = oxz_output_bound(size, n.chunk_size);
    using u128 = tolp_u128;
    n.compression = static_cast<u128>(n.threads) * static_cast<u128>(n.stream_bound + TOLP_MEM_EXTRA) +
                    static_cast<u128>(n.busy) * n.encoder;
    *need = n;
    return true;
}

uint64_t tolp_loader_decoder_bound(void) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 9);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder_memusage(filters) + kStreamDecoderState;
}

uint64_t tolp_file_decoder_need(const char *path) {
    // Only a regular file can be read here and again by the loader; a pipe
    // would lose what this takes.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t need = xz_file_blocks_need(fd, static_cast<uint64_t>(st.st_size));
    if (need == 0) {
        // A file that is no whole .xz from its end: its first block, as far
        // as it can be read; the loader holds the rest to what may be had.
        uint8_t head[LZMA_STREAM_HEADER_SIZE + LZMA_BLOCK_HEADER_SIZE_MAX];
        ssize_t got = pread(fd, head, sizeof head, 0);
        need = got > 0 ? xz_decoder_need(head, static_cast<size_t>(got)) : 0;
    }
    close(fd);
    return need;
}

int64_t tolp_file_length(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

tolp_run_need_t tolp_run_need(int64_t size, const uint32_t *presets, int npresets, int64_t max_threads,
                              uint64_t loader_decoder, int64_t input_length) {
    using u128 = tolp_u128;
    tolp_run_need_t r;
    int64_t cap = tolp_run_capacity(size);
    r.file1_capacity = cap;
    // The raw input and one byte more, so that the loader's last read of it
    // comes back short and ends the reading.
    if (input_length > 0 && input_length < INT64_MAX && input_length + 1 > r.file1_capacity)
        r.file1_capacity = input_length + 1;
    for (int i = 0; i < npresets; i++) {
        tolp_level_need_t n;
        if (tolp_level_need(presets[i], size, max_threads, &n) && n.output_bound > r.file1_capacity)
            r.file1_capacity = n.output_bound;
    }
    r.files = static_cast<u128>(cap) + TOLP_MEM_EXTRA + static_cast<u128>(r.file1_capacity) + TOLP_MEM_EXTRA +
              TOLP_MEM_EXTRA;
    const u128 fixed = TOLP_OVERHEAD_BASE + static_cast<u128>(TOLP_OVERHEAD_PER_THREAD) * static_cast<uint64_t>(max_threads);
    // Every digest, of the input as decompressed too, is taken in pieces, and
    // a run is never smaller than one piece.
    r.digest_copy = static_cast<u128>(size < TOLP_DIGEST_PIECE ? size : TOLP_DIGEST_PIECE);
    r.loader_decoder = loader_decoder ? loader_decoder : tolp_loader_decoder_bound();
    r.level = -1;
    r.peak_extra = r.loader_decoder;
    for (int i = 0; i < npresets; i++) {
        tolp_level_need_t n;
        if (!tolp_level_need(presets[i], size, max_threads, &n)) continue;
        // The decoder is counted on top: memory the encoders leave behind
        // in the threads' malloc arenas may still be held while it works.
        u128 peak = n.compression + n.decoder;
        if (peak > r.peak_extra) {
            r.peak_extra = peak;
            r.level = i;
        }
    }
    const u128 mapped = r.files + fixed + r.digest_copy + r.peak_extra;
    const u128 overhead = fixed + (mapped + TOLP_PAGE_TABLE_SHARE - 1) / TOLP_PAGE_TABLE_SHARE;
    r.overhead = to_u64(overhead);
    r.total = r.files + overhead + r.digest_copy + r.peak_extra;
    return r;
}

void tolp_check_size_bytes(int64_t size_mib) {
    if (size_mib <= TOLP_MAX_SIZE_MIB) return;
    fprintf(stderr, "Error: input size %" PRId64 " MiB is too large: its byte count does not fit in 64 bits\n",
            size_mib);
    exit(1);
}

int64_t tolp_check_run_fits(int64_t size_mib, const char *input, int argc, char **argv, int first) {
    // Each of the 20 level words once: the peak depends on which levels run,
    // not how often.
    uint32_t presets[20];
    int npresets = 0;
    uint32_t lev;
    for (int i = first; i < argc && tolp_parse_level(argv[i], &lev); i++) {
        bool seen = false;
        for (int k = 0; k < npresets; k++) seen = seen || presets[k] == lev;
        if (!seen) presets[npresets++] = lev;
    }
    tolp_run_need_t need = tolp_run_need(size_mib * kMiB, presets, npresets, omp_get_max_threads(),
                                         tolp_file_decoder_need(input), tolp_file_length(input));
    // Where the address space or the data size binds, the threads' stacks
    // count there, and their malloc arenas are not made at all.
    tolp_arenas_prepare();
    tolp_mem_limit_threads(omp_get_max_threads(), tolp_thread_stack_bytes());
    // Reserved while the run lives, so that a run started beside it in the
    // same cgroup counts it.
    tolp_mem_limit_t limit =
        tolp_mem_limit_reserve(to_u64(need.total));
    if (need.total > limit.bytes) {
        char name[16];
        // The stacks still to be mapped are the run's need, not less room.
        refuse_run(size_mib, need.level >= 0 ? tolp_level_name(presets[need.level], name) : nullptr,
                   need.total + limit.unmapped, static_cast<tolp_u128>(limit.bytes) + limit.unmapped,
                   limit.source,
                   tolp_mem_reserved_note(limit, to_u64(need.total)));
    }
    tolp_mem_budget = {need.total, to_u64(need.peak_extra)};
    return need.file1_capacity;
}

void tolp_check_level_fits(int64_t size_mib, uint32_t preset) {
    tolp_level_need_t n;
    if (!tolp_level_need(preset, size_mib * kMiB, omp_get_max_threads(), &n)) return;
    // What the run holds is held already, and the limit counts it as used:
    // the level must fit in what is left. Memory earlier levels left in
    // malloc's arenas counts as used too.
    tolp_u128 extra = n.compression + n.decoder;
    tolp_mem_limit_t limit = tolp_mem_limit_of_process();
    if (extra <= limit.bytes) return;
    char name[16];
    tolp_u128 held = static_cast<tolp_u128>(limit.held) + limit.unmapped;
    refuse_run(size_mib, tolp_level_name(preset, name), held + extra, held + limit.bytes, limit.source,
               tolp_mem_reserved_note(limit, to_u64(extra)));
}


unsigned char *tolp_mem_load(tolp_fd_t *fds, unsigned int fd_limit, int num, char *filename,
                             int64_t size, int tmpfd, unsigned char *sum, int bits) {
    auto *gen_sum = static_cast<unsigned char *>(malloc(static_cast<size_t>(bits / 8)));
    if (!gen_sum) {
        fprintf(stderr, "tolp_mem_load: couldn't allocate %d chars for SHA-%d sum\n", bits / 8, bits);
        exit(1);
    }
    check_load_fd("tmpfd", tmpfd, fds, fd_limit);
    check_load_fd("num", num, fds, fd_limit);

    int in = open(filename, O_RDONLY);
    if (in < 0) {
        char text[128];
        fprintf(stderr, "Can't open file %s: %s\n", filename, tolp_strerror(errno, text, sizeof text));
        exit(1);
    }

    // A regular file ends at its first short read; a pipe, a FIFO or a
    // device hands out what it has, so only a read of 0 bytes ends those.
    struct stat st;
    bool regular = fstat(in, &st) == 0 && S_ISREG(st.st_mode);

    tolp_fd_t &tmp = fds[tmpfd];
    tmp.open = 0;
    tmp.len = 0;
    tmp.pos = 0;
    for (;;) {
        // Reads go into the room there is, a piece at most. A file given by
        // path was counted at start-up with a byte to spare, so that its
        // last read comes back short without the file growing.
        if (tmp.limit <= tmp.len) grow_loader_file(fds, tmpfd, filename);
        int64_t room = tmp.limit - tmp.len;
        int64_t want = room > TOLP_READ_PIECE ? TOLP_READ_PIECE : room;
        ssize_t got = read(in, tmp.buf + tmp.len, static_cast<size_t>(want));
        if (got < 0) {
            char text[128];
            fprintf(stderr, "Error reading from %s: %s\n", filename, tolp_strerror(errno, text, sizeof text));
            exit(1);
        }
        tmp.len += got;
        if (got == 0 || (regular && got < want)) break;
    }
    close(in);

    tolp_fd_t &target = fds[num];
    target.len = 0;
    target.pos = 0;
    tmp.pos = 0;
    sha512_state ctx;
    sha_init(&ctx);
    load_decode_t d = load_decode(fds, tmpfd, num, size, &ctx, filename);
    tolp_trace(1, "Compressed size: %" PRId64 "; Uncompressed size: %" PRId64 "\n", tmp.len, d.total);
    tmp.len = 0;
    tmp.pos = 0;
    if (d.rc == LZMA_MEM_ERROR) {
        // Not the input's fault: it is not to be reported as a wrong digest.
        fprintf(stderr, "tolp_mem_load: %s: memory ran out while decompressing it\n", filename);
        exit(1);
    }

    if (bits != 512) {
        fprintf(stderr, "tolp_mem_sum: Only SHA-512 is available\n");
        exit(1);
    }
    sha_done(&ctx, gen_sum);
    if (compare_sum(sum, gen_sum, bits) != 0) {
        // Each line whole, in one write: standard error is unbuffered.
        fprintf(stderr, "Computed SHA-%d sum for decompressed input did not match expected\n", bits);
        fprintf(stderr, "  Generated: %s\n", sum_text(gen_sum, bits).c_str());
        fprintf(stderr, "   Expected: %s\n", sum_text(sum, bits).c_str());
        exit(1);
    }
    tolp_trace(1, "SHA-%d of decompressed data compared successfully!\n", bits);
    // Data that decoded whole before a damaged stream end is still a
    // damaged input: the decoder's line and the digest's are out, the run
    // ends with neither a size line nor a level.
    if (d.rc != LZMA_STREAM_END) exit(1);

    if (size < d.total)
        tolp_trace(1, "Decompressed data too large; truncating to requested size %" PRId64 "\n", size);
    target.pos = 0;
    if (target.len < size) {
        if (target.len == 0) {
            fprintf(stderr, "tolp_mem_load: %s decompresses to no data; cannot fill %" PRId64 " bytes\n",
                    filename, size);
            exit(1);
        }
        // The repetition must stay inside the target's buffer.
        while (target.limit < size) fd_grow(fds, num, "tolp_mem_load");
    }
    // Repeat by doubling; each pass copies from the front, which never
    // overlaps the end it copies to.
    while (target.len < size) {
        int64_t tmp_len = size - target.len < target.len ? size - target.len : target.len;
        tolp_trace(3, "Duplicating %" PRId64 " bytes\n", tmp_len);
        copy_on_team(target.buf + target.len, target.buf, tmp_len);
        target.len += tmp_len;
    }

    // Data neither cut nor repeated keeps the digest just compared.
    if (d.total != size) tolp_mem_sum(&target, gen_sum, bits);
    printf("SHA-%d of input file: ", bits);
    print_sum(stdout, gen_sum, bits);
    printf("\n");
    return gen_sum;
}

unsigned char *tolp_mem_sum(tolp_fd_t *fd, unsigned char *sum, int bits) {
    if (bits != 512) {
        fprintf(stderr, "tolp_mem_sum: Only SHA-512 is available\n");
        exit(1);
    }
    if (!sum) return nullptr;
    sha512_state ctx;
    sha_init(&ctx);
    int64_t currpos = 0;
    int64_t chunk = TOLP_DIGEST_PIECE;
    while (currpos < fd->len) {
        if (chunk > fd->len - currpos) chunk = fd->len - currpos;
        sha_process(&ctx, fd->buf + currpos, static_cast<uint32_t>(chunk));
        currpos += chunk;
    }
    sha_done(&ctx, sum);
    return sum;
}

// Both wrappers open the two files for the codec, which moves data only
// through operations that demand open files, and afterwards put the flags
// back as the caller had them.
void tolp_compress(int in, int out, unsigned int lev) {
    int in_open = tolp_fd[in].open;
    int out_open = tolp_fd[out].open;
    tolp_fd[out].open = 1;
    tolp_fd[in].open = 1;
    compressStream(in, out, lev);
#ifdef __GLIBC__
    // The encoders' smaller blocks were freed into each thread's malloc
    // arena, which keeps them resident; handed back here, they cannot add
    // up with the next level's, and the memory rule counts each level alone.
    malloc_trim(0);
#endif
    tolp_fd[in].open = in_open;
    tolp_fd[out].open = out_open;
}

bool tolp_uncompress(int in, int out) {
    int in_open = tolp_fd[in].open;
    int out_open = tolp_fd[out].open;
    tolp_fd[out].open = 1;
    tolp_fd[in].open = 1;
    bool decoded = uncompressStream(in, out);
    tolp_fd[in].open = in_open;
    tolp_fd[out].open = out_open;
    return decoded;
}

void print_sum(FILE *out, unsigned char *sum, int bits) {
    std::string text = sum_text(sum, bits);
    fputs(text.c_str(), out);
}

int compare_sum(unsigned char *ref_sum, unsigned char *generated, int bits) {
    if (!ref_sum || !generated) return -1;
    for (int i = 0; i < bits / 8; i++) {
        if (ref_sum[i] == generated[i]) continue;
        fprintf(stderr, "Hash mismatch at %d: '%02x' (expected) != '%02x' (generated)\n", i,
                ref_sum[i], generated[i]);
        return ref_sum[i] > generated[i] ? 1 : -1;
    }
    return 0;
}

unsigned char *sum_str_to_hex(char *sum, int bits) {
    auto *hex = static_cast<unsigned char *>(malloc(static_cast<size_t>(bits / 8)));
    if (!hex) {
        fprintf(stderr, "sum_str_to_hex: couldn't allocate %d chars for hash\n", bits / 8);
        exit(1);
    }
    for (int i = 0; i < bits / 8; i++) {
        unsigned hi = hex_char_to_num(sum[2 * i]);
        unsigned lo = hex_char_to_num(sum[2 * i + 1]);
        hex[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return hex;
}

unsigned char hex_char_to_num(char digit) {
    // Signed comparison on purpose: bytes 0x80..0xFF are below '9' too.
    if (static_cast<signed char>(digit) <= '9') return static_cast<unsigned char>(digit - 48);
    return static_cast<unsigned char>(tolower(static_cast<unsigned char>(digit)) - 87);
}
