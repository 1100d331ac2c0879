// Fuzzes the decoding path as the loader and the level cycle take it: the
// fuzzer's bytes are the raw .xz file in file 1 of the run's table,
// tolp_uncompress(1, 0) decodes them into file 0, and tolp_mem_sum digests
// the result.
//
// Every input starts from a fresh table whose files hold 4 KiB, so that the
// in-memory layer's growth paths are taken on almost every input, and so that
// one input's output (a small input can decode to many MiB) does not stay
// behind for the next.
//
// What must hold, whatever the bytes:
//  - liblzma over plain buffers, fed and flushed on the same schedule (input
//    in 8192-byte pieces, output kept from full 8192-byte buffers and at the
//    end), gives the same result code and exactly the bytes of file 0;
//  - given all the bytes at once, liblzma succeeds or fails alike, and on
//    success gives the same bytes;
//  - standard output carries nothing on success and exactly the decoder's
//    line for that code on failure;
//  - the open flags of both files are as before the call, positions and
//    lengths stay inside the files, and all input is read on success;
//  - the digest of file 0 equals OpenSSL's SHA-512 of the same bytes.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef TOLP_HAVE_OPENSSL
#include <openssl/sha.h>
#endif

#include "tolp_mem_io.h"
#include "tolp_mem_run.h"

namespace {

constexpr int64_t kSmallFile = 4096;
constexpr size_t kPiece = 8192;
// liblzma's output beyond this is not kept for the comparison; the bytes
// that fit are still compared.
constexpr size_t kReferenceCap = 256u << 20;

[[noreturn]] void fail(const char *what, const std::string &detail = "") {
    fprintf(stderr, "fuzz_decode: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    abort();
}

void check(bool ok, const char *what, const std::string &detail = "") {
    if (!ok) fail(what, detail);
}

// A table as the run has it, but small. One whose files kept their size is
// only emptied; one that grew is made anew.
void fresh_table() {
    if (tolp_fd && tolp_fd[0].limit == kSmallFile && tolp_fd[1].limit == kSmallFile) {
        tolp_mem_reset(tolp_fd, MAX_TOLP_FD, 0);
        tolp_mem_reset(tolp_fd, MAX_TOLP_FD, 1);
        return;
    }
    if (tolp_fd) tolp_mem_free_fds(tolp_fd, MAX_TOLP_FD);
    tolp_fd = tolp_mem_alloc_fds(MAX_TOLP_FD);
    check(tolp_fd != nullptr, "no table");
    tolp_fd[0].limit = kSmallFile;
    tolp_fd[1].limit = kSmallFile;
    tolp_mem_init(tolp_fd, MAX_TOLP_FD, 0);
}

// The raw file, placed in file 1 as the loader places it: grown by doubling,
// closed, position 0.
void place_input(const uint8_t *data, size_t size) {
    tolp_fd_t &f = tolp_fd[1];
    while (f.limit < static_cast<int64_t>(size)) fd_grow(tolp_fd, 1, "fuzz_decode");
    if (size) memcpy(f.buf, data, size);
    f.len = static_cast<int64_t>(size);
    f.pos = 0;
    f.open = 0;
}

struct Reference {
    lzma_ret rc;
    std::string out;
    bool capped; // output went past kReferenceCap and was not all kept
};

// liblzma over plain memory. With piece 0 it is given all bytes at once and
// a large output buffer; otherwise it gets the schedule that the in-memory
// files give: input in pieces, LZMA_FINISH with the last one, output kept
// only from full 8192-byte buffers and at the end of the data. (Output ahead
// of a failure depends on the buffer sizes once a BCJ filter is in the
// chain, so only the same schedule can be held to the same bytes there.)
Reference reference_decode(const uint8_t *data, size_t size, size_t piece) {
    lzma_stream strm = LZMA_STREAM_INIT;
    Reference r{lzma_stream_decoder(&strm, UINT64_MAX, LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED),
                "", false};
    check(r.rc == LZMA_OK, "reference decoder set-up");
    static uint8_t buf[65536];
    size_t out_size = piece ? kPiece : sizeof buf;
    size_t fed = piece ? 0 : size;
    lzma_action action = piece ? LZMA_RUN : LZMA_FINISH;
    strm.next_in = data;
    strm.avail_in = fed;
    strm.next_out = buf;
    strm.avail_out = out_size;
    do {
        if (strm.avail_in == 0 && fed < size) {
            strm.next_in = data + fed;
            strm.avail_in = size - fed < piece ? size - fed : piece;
            fed += strm.avail_in;
            if (fed == size) action = LZMA_FINISH;
        }
        r.rc = lzma_code(&strm, action);
        if (strm.avail_out == 0 || r.rc == LZMA_STREAM_END || (!piece && r.rc != LZMA_OK)) {
            size_t got = out_size - strm.avail_out;
            if (r.out.size() + got > kReferenceCap) {
                r.capped = true;
                break;
            }
            r.out.append(reinterpret_cast<char *>(buf), got);
            strm.next_out = buf;
            strm.avail_out = out_size;
        }
    } while (r.rc == LZMA_OK);
    lzma_end(&strm);
    return r;
}

// The decoder's failure line for a code, written out here on its own.
std::string decoder_line(lzma_ret rc) {
    const char *text;
    switch (rc) {
    case LZMA_MEM_ERROR: text = "Memory allocation failed"; break;
    case LZMA_FORMAT_ERROR: text = "Input not in XZ format"; break;
    case LZMA_OPTIONS_ERROR: text = "Unsupported compression options"; break;
    case LZMA_DATA_ERROR: text = "Compressed data is corrupt"; break;
    case LZMA_BUF_ERROR: text = "Compressed data is truncated or otherwise corrupt"; break;
    default: text = "Unknown return code"; break;
    }
    return std::string("Decompression decoder error: ") + text + " (code " +
           std::to_string(static_cast<unsigned>(rc)) + ")\n";
}

// Runs tolp_uncompress(1, 0) with standard output sent to memory.
std::string uncompress_capturing_stdout() {
    char *text = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&text, &len);
    check(mem != nullptr, "open_memstream");
    FILE *saved = stdout;
    stdout = mem;
    tolp_uncompress(1, 0);
    stdout = saved;
    fclose(mem);
    std::string out(text, len);
    free(text);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fresh_table();
    place_input(data, size);
    tolp_fd[0].len = 0;
    tolp_fd[0].pos = 0;

    std::string printed = uncompress_capturing_stdout();
    const tolp_fd_t &in = tolp_fd[1];
    const tolp_fd_t &out = tolp_fd[0];
    check(in.open == 0 && out.open == 0, "open flags not put back");
    check(in.len == static_cast<int64_t>(size) && in.pos >= 0 && in.pos <= in.len,
          "input position outside the input");
    check(out.pos == out.len && out.len <= out.limit, "output position or length");
    std::string got(reinterpret_cast<const char *>(out.buf), static_cast<size_t>(out.len));

    // The same schedule over plain memory: the same code, the same bytes.
    Reference same = reference_decode(data, size, kPiece);
    if (!same.capped) {
        check(printed == (same.rc == LZMA_STREAM_END ? "" : decoder_line(same.rc)),
              "line differs from liblzma's result",
              printed + " vs code " + std::to_string(static_cast<unsigned>(same.rc)));
        check(got == same.out, "output differs from liblzma's over plain buffers",
              std::to_string(got.size()) + " vs " + std::to_string(same.out.size()) + " bytes");
    } else {
        check(got.compare(0, same.out.size(), same.out) == 0, "output differs from liblzma's");
    }
    if (same.rc == LZMA_STREAM_END) check(in.pos == in.len, "good input not read to its end");
    check(same.rc == LZMA_STREAM_END || got.size() % kPiece == 0,
          "partial piece written on failure", std::to_string(got.size()));

    // Given everything at once, liblzma decides the same and, on success,
    // gives the same bytes: the pieces change nothing.
    Reference whole = reference_decode(data, size, 0);
    check((whole.rc == LZMA_STREAM_END) == (same.rc == LZMA_STREAM_END),
          "success depends on the pieces",
          std::to_string(static_cast<unsigned>(whole.rc)) + " vs " +
              std::to_string(static_cast<unsigned>(same.rc)));
    if (whole.rc == LZMA_STREAM_END && !whole.capped && !same.capped)
        check(whole.out == same.out, "output depends on the pieces");

    unsigned char digest[64];
    check(tolp_mem_sum(&tolp_fd[0], digest, 512) == digest, "tolp_mem_sum result");
#ifdef TOLP_HAVE_OPENSSL
    unsigned char expect[64];
    SHA512(reinterpret_cast<const unsigned char *>(got.data()), got.size(), expect);
    check(memcmp(digest, expect, 64) == 0, "digest differs from OpenSSL's",
          std::to_string(got.size()) + " bytes");
#endif
    return 0;
}
