// .xz coder set-up and the streaming decompressor over the run's in-memory
// files. Every message goes to standard output; nothing here ends the process.
#include "tolp_xz.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tolp_huge.h"
#include "tolp_mem_io.h"

namespace {

// Decoder flags: report an uncomputable check once, and read stream after
// stream until the input ends.
constexpr uint32_t decoder_flags = LZMA_TELL_UNSUPPORTED_CHECK | LZMA_CONCATENATED;
static_assert(decoder_flags == 0x0A);

constexpr size_t xz_buf_size = 8192;

// Ends the decoder on every way out of uncompressStream. lzma_end on an
// all-zero handle, or on one that a failed set-up already ended, does nothing.
struct lzma_end_guard {
    lzma_stream *strm;
    ~lzma_end_guard() { lzma_end(strm); }
};

void *lzma_alloc_huge(void *, size_t nmemb, size_t size) {
    size_t n;
    if (__builtin_mul_overflow(nmemb, size, &n)) return nullptr;
    return tolp_huge_alloc(n);
}

void lzma_free_huge(void *, void *p) { tolp_huge_free(p); }

// liblzma's results as each place words them; null: the place's default.
struct lzma_ret_text_t {
    lzma_ret rc;
    const char *text[3]; // by tolp_lzma_place
};
constexpr lzma_ret_text_t lzma_ret_texts[] = {
    {LZMA_MEM_ERROR, {"Memory allocation failed", "Memory allocation failed", "Memory allocation failed"}},
    {LZMA_OPTIONS_ERROR,
     {"Unsupported decompression flags", "Specified preset is not supported", "Unsupported compression options"}},
    {LZMA_FORMAT_ERROR, {nullptr, nullptr, "Input not in XZ format"}},
    {LZMA_DATA_ERROR, {nullptr, nullptr, "Compressed data is corrupt"}},
    {LZMA_BUF_ERROR, {nullptr, nullptr, "Compressed data is truncated or otherwise corrupt"}},
};
constexpr const char *lzma_ret_default[3] = {"Unknown return code", "Unknown error", "Unknown return code"};

// The encoder's words for a check it cannot compute, by check id.
const char *unsupported_check_text(lzma_check check) {
    switch (check) {
    case LZMA_CHECK_NONE: return "unsupported check method NONE\n";
    case LZMA_CHECK_CRC32: return "unsupported check method CRC32\n";
    case LZMA_CHECK_CRC64: return "unsupported check method CRC64\n";
    case LZMA_CHECK_SHA256: return "unsupported check method SHA256\n";
    default: return "unknown check method!  This shouldn't happen.\n";
    }
}

} // namespace

const lzma_allocator tolp_lzma_allocator = {lzma_alloc_huge, lzma_free_huge, nullptr};

bool init_decoder(lzma_stream *strm) {
    lzma_ret rc = lzma_stream_decoder(strm, UINT64_MAX, decoder_flags);
    if (rc == LZMA_OK) return true;
    if (rc == LZMA_UNSUPPORTED_CHECK) {
        // liblzma reports an unsupported check from lzma_code, after a stream
        // header, never from set-up; and a failed set-up has already ended
        // the handle, so lzma_get_check would read freed state. No header has
        // been read at this point, so the check is not known: say so. Should
        // the handle be ended, lzma_code refuses it and decoding stops there.
        printf("lzma_stream_decoder reports an unsupported check method: %s\n",
               "unknown!  This shouldn't happen.");
        return true;
    }

    printf("Error initializing decoder: %s (code %u)\n", tolp_lzma_ret_text(rc, TOLP_LZMA_DECODER_SETUP),
           (unsigned)rc);
    return false;
}

bool init_encoder(lzma_stream *strm, lzma_options_lzma *options, uint32_t preset,
                  lzma_check check, std::string *line) {
    lzma_options_lzma lzma_local_options;
    if (options == nullptr) options = &lzma_local_options;
    if ((unsigned)check > LZMA_CHECK_ID_MAX) check = LZMA_CHECK_CRC64;

    lzma_ret rc;
    // A rejected preset leaves the record unfilled; the encoder must not see it.
    if (lzma_lzma_preset(options, preset)) {
        rc = LZMA_OPTIONS_ERROR;
    } else {
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        filters[0].id = LZMA_FILTER_LZMA2;
        filters[0].options = options;
        filters[1].id = LZMA_VLI_UNKNOWN;
        filters[1].options = nullptr;
        rc = lzma_stream_encoder(strm, filters, check);
        if (rc == LZMA_OK) return true;
    }

    const char *msg = rc == LZMA_UNSUPPORTED_CHECK ? unsupported_check_text(check)
                                                   : tolp_lzma_ret_text(rc, TOLP_LZMA_ENCODER_SETUP);
    char text[160];
    snprintf(text, sizeof text, "Error initializing encoder with preset=%u check=%u: %s (code %u)\n",
             preset, (unsigned)check, msg, (unsigned)rc);
    if (line)
        *line = text;
    else
        fputs(text, stdout);
    return false;
}

bool uncompressStream(int zStream, int stream) {
    lzma_stream strm = LZMA_STREAM_INIT;
    strm.allocator = &tolp_lzma_allocator;
    lzma_end_guard guard{&strm};
    lzma_action action = LZMA_RUN;
    unsigned char in[xz_buf_size];
    unsigned char out[xz_buf_size];

    if (!init_decoder(&strm)) return false;

    strm.next_in = nullptr;
    strm.avail_in = 0;
    strm.next_out = out;
    strm.avail_out = sizeof out;

    lzma_ret rc;
    do {
        if (strm.avail_in == 0 && !tolp_mem_feof(tolp_fd, MAX_TOLP_FD, zStream)) {
            strm.next_in = in;
            strm.avail_in = (size_t)tolp_mem_fread(tolp_fd, MAX_TOLP_FD, in, 1, sizeof in, zStream);
            // Finish together with the read that takes the last byte, so the
            // decoder knows that no further stream may follow.
            if (tolp_mem_feof(tolp_fd, MAX_TOLP_FD, zStream)) action = LZMA_FINISH;
        }

        rc = lzma_code(&strm, action);

        if (strm.avail_out == 0 || rc == LZMA_STREAM_END) {
            size_t write_size = sizeof out - strm.avail_out;
            int64_t written =
                tolp_mem_fwrite(tolp_fd, MAX_TOLP_FD, out, 1, (int)write_size, stream);
            if (written != (int64_t)write_size) {
                char text[128];
                printf("Decompress write error on %d: %s\n", stream, tolp_strerror(errno, text, sizeof text));
                return false;
            }
            strm.next_out = out;
            strm.avail_out = sizeof out;
        }
    } while (rc == LZMA_OK);

    if (rc == LZMA_STREAM_END) return true;

    tolp_xz_decode_error(rc);
    return false;
}

const char *tolp_lzma_ret_text(lzma_ret rc, tolp_lzma_place place) {
    for (const lzma_ret_text_t &t : lzma_ret_texts)
        if (t.rc == rc && t.text[place]) return t.text[place];
    return lzma_ret_default[place];
}

void tolp_xz_decode_error(lzma_ret rc) {
    printf("Decompression decoder error: %s (code %u)\n", tolp_lzma_ret_text(rc, TOLP_LZMA_DECODING), (unsigned)rc);
}
