// Run-level glue: loading the input, file digests, codec wrappers and the
// digest text helpers.
#include "tolp_mem_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lzma.h>

#include "oxz.h"
#include "sha512.h"
#include "tolp_xz.h"

tolp_mem_budget_t tolp_mem_budget = {0, UINT64_MAX, "no limit"};

namespace {

// The loader's descriptors must index the table it is given.
void check_load_fd(const char *role, int fd, tolp_fd_t *fds, unsigned int fd_limit) {
    if (fd < 0 || static_cast<unsigned int>(fd) >= fd_limit) {
        fprintf(stderr, "tolp_mem_load: in-mem fd %s %d@%p is out of range: < 0 || >= fd_limit %u\n",
                role, fd, static_cast<void *>(fds), fd_limit);
        exit(1);
    }
}

// Doubles the loader's temporary file, unless the run could then no longer
// fit in what the process may use: an endless or huge input ends with a
// line instead of a kill by the kernel.
void grow_within_budget(tolp_fd_t *fds, int tmpfd, const char *filename) {
    tolp_fd_t &tmp = fds[tmpfd];
    unsigned __int128 after = tolp_mem_budget.need + static_cast<unsigned __int128>(tmp.limit);
    if (after > tolp_mem_budget.limit) {
        char need_buf[40], limit_buf[40];
        fprintf(stderr,
                "tolp_mem_load: %s is too large: reading past its first %ld bytes needs %s bytes of "
                "memory, but this process may use %s bytes (%s)\n",
                filename, tmp.len, tolp_u128_text(after, need_buf),
                tolp_u128_text(tolp_mem_budget.limit, limit_buf), tolp_mem_budget.source);
        exit(1);
    }
    tolp_mem_budget.need = after;
    fd_grow(fds, tmpfd, "tolp_mem_load");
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

bool tolp_level_need(uint32_t preset, int64_t size, int64_t max_threads, tolp_level_need_t *need) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset)) return false;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    tolp_level_need_t n;
    n.chunk_size = oxz_chunk_size(options.dict_size);
    n.threads = oxz_threads(max_threads, size, n.chunk_size);
    int64_t chunks = size / n.chunk_size + (size % n.chunk_size != 0); // no overflow near 2^63
    n.busy = chunks < n.threads ? chunks : n.threads;
    n.encoder = lzma_raw_encoder_memusage(filters);
    n.decoder = lzma_raw_decoder_memusage(filters);
    using u128 = unsigned __int128;
    n.compression = static_cast<u128>(n.threads) * static_cast<u128>(n.chunk_size + TOLP_MEM_EXTRA) +
                    static_cast<u128>(n.busy) * n.encoder;
    *need = n;
    return true;
}

tolp_run_need_t tolp_run_need(int64_t size, const uint32_t *presets, int npresets, int64_t max_threads) {
    using u128 = unsigned __int128;
    tolp_run_need_t r;
    r.files = (static_cast<u128>(tolp_run_capacity(size)) + TOLP_MEM_EXTRA) * 2 + TOLP_MEM_EXTRA;
    // Every digest, of the input as decompressed too, is taken in pieces, and
    // a run is never smaller than one piece.
    r.digest_copy = static_cast<u128>(size < TOLP_DIGEST_PIECE ? size : TOLP_DIGEST_PIECE);
    r.level = -1;
    r.peak_extra = r.digest_copy;
    for (int i = 0; i < npresets; i++) {
        tolp_level_need_t n;
        if (!tolp_level_need(presets[i], size, max_threads, &n)) continue;
        u128 peak = n.compression > n.decoder ? n.compression : static_cast<u128>(n.decoder);
        if (peak > r.peak_extra) {
            r.peak_extra = peak;
            r.level = i;
        }
    }
    r.total = r.files + r.peak_extra;
    return r;
}

const char *tolp_u128_text(unsigned __int128 v, char (&buf)[40]) {
    char *p = buf + sizeof buf;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return p;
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
        fprintf(stderr, "Can't open file %s: %s\n", filename, strerror(errno));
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
        // A regular file gets room for a whole piece before every read, so
        // that a read never goes past the buffer. With the run's capacity
        // (at least one piece) this grows exactly when the next whole piece
        // would not fit. Other inputs fill the room there is first.
        if (regular) {
            while (tmp.limit - tmp.len < TOLP_READ_PIECE) grow_within_budget(fds, tmpfd, filename);
        } else if (tmp.limit <= tmp.len) {
            grow_within_budget(fds, tmpfd, filename);
        }
        int64_t room = tmp.limit - tmp.len;
        int64_t want = regular || room > TOLP_READ_PIECE ? TOLP_READ_PIECE : room;
        ssize_t got = read(in, tmp.buf + tmp.len, static_cast<size_t>(want));
        if (got < 0) {
            fprintf(stderr, "Error reading from %s: %s\n", filename, strerror(errno));
            exit(1);
        }
        tmp.len += got;
        if (got == 0 || (regular && got < TOLP_READ_PIECE)) break;
    }
    close(in);

    tolp_fd_t &target = fds[num];
    target.len = 0;
    target.pos = 0;
    bool decoded = tolp_uncompress(tmpfd, num);
    tolp_trace(1, "Compressed size: %ld; Uncompressed size: %ld\n", tmp.len, target.len);
    tmp.len = 0;
    tmp.pos = 0;

    tolp_mem_sum(&target, gen_sum, bits);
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
    if (!decoded) exit(1);

    if (size < target.len) {
        tolp_trace(1, "Decompressed data too large; truncating to requested size %ld\n", size);
        target.len = size;
    }
    target.pos = 0;
    if (target.len < size) {
        if (target.len == 0) {
            fprintf(stderr, "tolp_mem_load: %s decompresses to no data; cannot fill %ld bytes\n",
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
        tolp_trace(3, "Duplicating %ld bytes\n", tmp_len);
        copy_on_team(target.buf + target.len, target.buf, tmp_len);
        target.len += tmp_len;
    }

    tolp_mem_sum(&target, gen_sum, bits);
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
