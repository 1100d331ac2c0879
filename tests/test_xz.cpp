// Coder set-up and streaming decompression: the upstream decoder fixtures,
// the buffer boundaries of the 8192-byte loop, the error lines, and the
// encoder's check and preset handling.
#include <malloc.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tolp_huge.h"
#include "tolp_mem_run.h"
#include "tolp_xz.h"

// Failures show LZMA_DATA_ERROR rather than 9.
static const char *lzma_ret_name(lzma_ret rc) {
    switch (rc) {
    case LZMA_OK: return "LZMA_OK";
    case LZMA_STREAM_END: return "LZMA_STREAM_END";
    case LZMA_NO_CHECK: return "LZMA_NO_CHECK";
    case LZMA_UNSUPPORTED_CHECK: return "LZMA_UNSUPPORTED_CHECK";
    case LZMA_GET_CHECK: return "LZMA_GET_CHECK";
    case LZMA_MEM_ERROR: return "LZMA_MEM_ERROR";
    case LZMA_MEMLIMIT_ERROR: return "LZMA_MEMLIMIT_ERROR";
    case LZMA_FORMAT_ERROR: return "LZMA_FORMAT_ERROR";
    case LZMA_OPTIONS_ERROR: return "LZMA_OPTIONS_ERROR";
    case LZMA_DATA_ERROR: return "LZMA_DATA_ERROR";
    case LZMA_BUF_ERROR: return "LZMA_BUF_ERROR";
    case LZMA_PROG_ERROR: return "LZMA_PROG_ERROR";
    default: return nullptr;
    }
}

void PrintTo(lzma_ret rc, std::ostream *os) {
    const char *name = lzma_ret_name(rc);
    if (name)
        *os << name;
    else
        *os << "lzma_ret(" << static_cast<int>(rc) << ")";
}

namespace {

constexpr size_t piece = 8192; // the decompressor's buffer size

// The decoder's error line for a code, written out here independently of
// the implementation's own table.
std::string decoder_error_line(lzma_ret rc) {
    const char *text;
    switch (rc) {
    case LZMA_MEM_ERROR: text = "Memory allocation failed"; break;
    case LZMA_FORMAT_ERROR: text = "Input not in XZ format"; break;
    case LZMA_OPTIONS_ERROR: text = "Unsupported compression options"; break;
    case LZMA_DATA_ERROR: text = "Compressed data is corrupt"; break;
    case LZMA_BUF_ERROR: text = "Compressed data is truncated or otherwise corrupt"; break;
    default: text = "Unknown return code"; break;
    }
    return "Decompression decoder error: " + std::string(text) + " (code " +
           std::to_string(static_cast<unsigned>(rc)) + ")\n";
}

struct Decoded {
    std::string out;  // standard output of the call
    std::string data; // content of the output file
    int64_t in_pos;   // input position afterwards
    int64_t out_pos;  // output position afterwards
};

// Decodes `xz` from file 1 into an empty file 0 of a fresh run table, as the
// loader and the level cycle do. Success is told to the caller exactly when
// no line was printed.
Decoded decode(const std::string &xz) {
    make_run_table(1 << 20);
    load_file(1, xz);
    testing::internal::CaptureStdout();
    bool ok = tolp_uncompress(1, 0);
    Decoded d;
    d.out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, d.out.empty()) << d.out;
    d.data = file_bytes(0);
    d.in_pos = tolp_fd[1].pos;
    d.out_pos = tolp_fd[0].pos;
    return d;
}

std::string fixture_dir() { return std::string(TOLP_SOURCE_DIR) + "/tests/data/xz-test-files/"; }

std::string read_binary(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << "cannot open " << path;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct FixtureRow {
    std::string file;
    bool ok;
    lzma_ret rc;
    size_t decoded_bytes;
    std::string sha512;
};

std::vector<FixtureRow> fixture_rows() {
    std::istringstream tsv(read_binary(fixture_dir() + "EXPECTED.tsv"));
    std::vector<FixtureRow> rows;
    std::string line;
    std::getline(tsv, line); // header
    while (std::getline(tsv, line)) {
        std::vector<std::string> col;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, '\t');) col.push_back(f);
        if (col.size() < 6) {
            ADD_FAILURE() << "short row: " << line;
            continue;
        }
        rows.push_back({col[0], col[2] == "ok", static_cast<lzma_ret>(std::stoi(col[3])),
                        std::stoul(col[4]), col[5]});
    }
    return rows;
}

// Runs the encoder that init_encoder set up over `data` to the end.
std::string drive_encoder(lzma_stream &strm, const std::string &data) {
    std::string xz(data.size() + (64 << 10), '\0');
    strm.next_in = reinterpret_cast<const uint8_t *>(data.data());
    strm.avail_in = data.size();
    strm.next_out = reinterpret_cast<uint8_t *>(xz.data());
    strm.avail_out = xz.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    xz.resize(strm.total_out);
    lzma_end(&strm);
    return xz;
}

// A single stream of incompressible data whose length is exactly k pieces.
std::string stream_of_pieces(size_t k, std::string *content) {
    // Level 0 stores random data nearly as is, so the stream grows by about
    // one byte per byte of data; walk the data size until the length fits.
    for (size_t n = k * piece - 200; n < k * piece; n++) {
        std::string data = random_bytes(n, 77 + k);
        std::string xz = xz_reference(data, 0);
        if (xz.size() == k * piece) {
            *content = data;
            return xz;
        }
    }
    ADD_FAILURE() << "no stream of exactly " << k << " pieces found";
    return {};
}

// Every upstream fixture: good ones decode to exactly the listed bytes with
// nothing printed; bad ones end with the listed code and its line, and keep
// only whole flushed pieces of partial output.
TEST(XzFixtures, EveryListedFileDecodesOrFailsAsListed) {
    std::vector<FixtureRow> rows = fixture_rows();
    ASSERT_EQ(rows.size(), 79u);
    for (const FixtureRow &row : rows) {
        SCOPED_TRACE(row.file);
        std::string xz = read_binary(fixture_dir() + row.file);
        Decoded d = decode(xz);
        if (row.ok) {
            EXPECT_EQ(d.out, "");
            EXPECT_EQ(d.data.size(), row.decoded_bytes);
            EXPECT_EQ(sha512_hex(d.data), row.sha512);
            EXPECT_EQ(d.in_pos, static_cast<int64_t>(xz.size()));
        } else {
            EXPECT_EQ(d.out, decoder_error_line(row.rc)) << "expected " << testing::PrintToString(row.rc);
            EXPECT_EQ(d.data.size() % piece, 0u);
        }
        EXPECT_EQ(d.out_pos, static_cast<int64_t>(d.data.size()));
    }
}

TEST(XzFixtures, UnsupportedCheckStopsAtOnceWithCode3) {
    Decoded d = decode(read_binary(fixture_dir() + "unsupported-check.xz"));
    EXPECT_EQ(d.out, "Decompression decoder error: Unknown return code (code 3)\n");
    EXPECT_EQ(d.data, "");
}

// Output sizes around the piece boundaries, a size that ends right after a
// full flush (the last flush writes 0 bytes) among them.
TEST(UncompressStream, OutputSizesAroundPieceBoundaries) {
    for (size_t n : {size_t{0}, size_t{1}, piece - 1, piece, piece + 1, 3 * piece,
                     size_t{300000}}) {
        SCOPED_TRACE("uncompressed size " + std::to_string(n));
        std::string data = text_bytes(n, 1000 + n);
        std::string xz = xz_reference(data, 1);
        Decoded d = decode(xz);
        EXPECT_EQ(d.out, "");
        EXPECT_TRUE(d.data == data);
        EXPECT_EQ(d.in_pos, static_cast<int64_t>(xz.size()));
        EXPECT_EQ(d.out_pos, static_cast<int64_t>(n));
    }
}

// Input that ends exactly with the k-th full read: finishing must come with
// that read, not wait for an empty one.
TEST(UncompressStream, InputOfWholePieces) {
    for (size_t k : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(std::to_string(k) + " pieces");
        std::string data;
        std::string xz = stream_of_pieces(k, &data);
        ASSERT_EQ(xz.size(), k * piece);
        Decoded d = decode(xz);
        EXPECT_EQ(d.out, "");
        EXPECT_TRUE(d.data == data);
        EXPECT_EQ(d.in_pos, static_cast<int64_t>(xz.size()));
    }
}

// Streams back to back, one per chunk as the compressor writes them, with an
// empty one and checks of every kind among them.
TEST(UncompressStream, ConcatenatedStreamsGiveTheConcatenation) {
    struct Part {
        size_t size;
        lzma_check check;
    };
    const Part parts[] = {{100000, LZMA_CHECK_CRC64},
                          {0, LZMA_CHECK_CRC64},
                          {piece, LZMA_CHECK_NONE},
                          {12345, LZMA_CHECK_CRC32},
                          {65536, LZMA_CHECK_SHA256}};
    std::string xz, data;
    uint64_t seed = 5;
    for (const Part &p : parts) {
        std::string chunk = text_bytes(p.size, seed++);
        xz += xz_reference(chunk, 2, p.check);
        data += chunk;
    }
    Decoded d = decode(xz);
    EXPECT_EQ(d.out, "");
    EXPECT_TRUE(d.data == data);
    EXPECT_EQ(d.in_pos, static_cast<int64_t>(xz.size()));
}

// Reading starts at the input's position and writing at the output's.
TEST(UncompressStream, WorksFromBothFilesPositions) {
    std::string data = text_bytes(20000, 9);
    make_run_table(1 << 20);
    load_file(1, "skipped bytes" + xz_reference(data, 1));
    tolp_fd[1].pos = 13;
    load_file(0, "kept");
    tolp_fd[0].pos = 4;
    testing::internal::CaptureStdout();
    tolp_uncompress(1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(file_bytes(0) == "kept" + data);
}

// Empty, cut and foreign input: the error line, and no partial piece written.
TEST(UncompressStream, BadInputPrintsItsLine) {
    std::string data = random_bytes(3 * piece + 500, 21);
    std::string good = xz_reference(data, 0);
    struct Case {
        const char *name;
        std::string input;
        lzma_ret rc;
    };
    const Case cases[] = {
        {"empty", "", LZMA_BUF_ERROR},
        {"header only", good.substr(0, 12), LZMA_BUF_ERROR},
        {"cut in the first piece", good.substr(0, 5000), LZMA_BUF_ERROR},
        {"cut after two pieces of output", good.substr(0, 2 * piece + 4000), LZMA_BUF_ERROR},
        {"cut in the index", good.substr(0, good.size() - 14), LZMA_BUF_ERROR},
        {"cut a byte short", good.substr(0, good.size() - 1), LZMA_BUF_ERROR},
        {"second stream cut", good + good.substr(0, 100), LZMA_BUF_ERROR},
        {"not xz", "This is plain text, not an .xz stream.\n", LZMA_FORMAT_ERROR},
        {"garbage after a stream", good + "junk after the stream", LZMA_DATA_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.input);
        EXPECT_EQ(d.out, decoder_error_line(c.rc));
        // Only whole flushed pieces reach the file, and they are the data's.
        EXPECT_EQ(d.data.size() % piece, 0u);
        EXPECT_TRUE(d.data == (c.input.size() > good.size() ? data + data : data)
                                  .substr(0, d.data.size()));
    }
    EXPECT_EQ(decode("").data.size(), 0u);
    EXPECT_EQ(decode(good.substr(0, 2 * piece + 4000)).data.size(), 2 * piece);
}

// Failing decodes must not keep the decoder's state (about a megabyte of
// dictionary each here), so heap use stays flat over many of them.
TEST(UncompressStream, ReleasesTheDecoderOnFailure) {
    std::string cut = xz_reference(text_bytes(50000, 3), 1);
    cut.resize(cut.size() / 2);
    decode(cut); // warm up the table and capture machinery
    struct mallinfo2 before = mallinfo2();
    for (int i = 0; i < 30; i++) decode(cut);
    struct mallinfo2 after = mallinfo2();
    size_t used_before = before.uordblks + before.hblkhd;
    size_t used_after = after.uordblks + after.hblkhd;
    EXPECT_LT(used_after, used_before + (1u << 20));
}

TEST(TolpUncompress, PutsBackTheOpenFlags) {
    std::string data = text_bytes(10000, 4);
    std::string xz = xz_reference(data, 1);
    for (int in_open : {0, 1}) {
        for (int out_open : {0, 1}) {
            SCOPED_TRACE("in_open " + std::to_string(in_open) + " out_open " +
                         std::to_string(out_open));
            make_run_table(1 << 20);
            load_file(1, xz);
            tolp_fd[1].open = in_open;
            tolp_fd[0].open = out_open;
            testing::internal::CaptureStdout();
            tolp_uncompress(1, 0);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_TRUE(file_bytes(0) == data);
            EXPECT_EQ(tolp_fd[1].open, in_open);
            EXPECT_EQ(tolp_fd[0].open, out_open);
            EXPECT_EQ(tolp_fd[2].open, 0);
        }
    }
}

TEST(InitDecoder, SetsUpSilently) {
    lzma_stream strm = LZMA_STREAM_INIT;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(init_decoder(&strm));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    lzma_end(&strm);
}

TEST(LzmaAllocator, LargeBlocksAreHugePageBlocksAndAnOverflowingCountIsRefused) {
    const lzma_allocator &a = tolp_lzma_allocator;
    void *small = a.alloc(a.opaque, 1, 4096);
    void *large = a.alloc(a.opaque, 1, 64 << 20);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    EXPECT_FALSE(tolp_huge_mapped(small));
    EXPECT_EQ(tolp_huge_mapped(large), tolp_huge_min() != SIZE_MAX);
    memset(large, 1, 64 << 20);
    a.free(a.opaque, small);
    a.free(a.opaque, large);
    EXPECT_EQ(a.alloc(a.opaque, SIZE_MAX / 2, 4), nullptr);
}

// The check id that reaches the stream: ids above 15 become CRC64, and the
// stream is a good one that decodes back.
TEST(InitEncoder, CheckIdReachesTheStream) {
    struct Case {
        uint32_t requested;
        lzma_check in_stream;
    };
    const Case cases[] = {{0, LZMA_CHECK_NONE},       {1, LZMA_CHECK_CRC32},
                          {4, LZMA_CHECK_CRC64},      {10, LZMA_CHECK_SHA256},
                          {16, LZMA_CHECK_CRC64},     {255, LZMA_CHECK_CRC64},
                          {0xFFFFFFFFu, LZMA_CHECK_CRC64}};
    std::string data = text_bytes(30000, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE("check " + std::to_string(c.requested));
        lzma_stream strm = LZMA_STREAM_INIT;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(init_encoder(&strm, nullptr, 1, static_cast<lzma_check>(c.requested)));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::string xz = drive_encoder(strm, data);
        ASSERT_GE(xz.size(), 2u * LZMA_STREAM_HEADER_SIZE);

        lzma_stream_flags header, footer;
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(xz.data());
        ASSERT_EQ(lzma_stream_header_decode(&header, bytes), LZMA_OK);
        ASSERT_EQ(lzma_stream_footer_decode(&footer, bytes + xz.size() - LZMA_STREAM_HEADER_SIZE),
                  LZMA_OK);
        EXPECT_EQ(header.check, c.in_stream);
        EXPECT_EQ(footer.check, c.in_stream);

        Decoded d = decode(xz);
        EXPECT_EQ(d.out, "");
        EXPECT_TRUE(d.data == data);
    }
}

// The options record handed in is filled from the preset; the extreme flag
// reaches it too.
TEST(InitEncoder, FillsTheCallersOptions) {
    struct Case {
        uint32_t preset;
        uint32_t dict_size;
        lzma_mode mode;
    };
    const Case cases[] = {{0, 256u << 10, LZMA_MODE_FAST},
                          {2, 2u << 20, LZMA_MODE_FAST},
                          {3 | LZMA_PRESET_EXTREME, 4u << 20, LZMA_MODE_NORMAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE("preset " + std::to_string(c.preset));
        lzma_options_lzma options;
        std::memset(&options, 0xA5, sizeof options);
        lzma_stream strm = LZMA_STREAM_INIT;
        ASSERT_TRUE(init_encoder(&strm, &options, c.preset, LZMA_CHECK_CRC64));
        EXPECT_EQ(options.dict_size, c.dict_size);
        EXPECT_EQ(options.mode, c.mode);
        lzma_end(&strm);
    }
}

// Set-up failures: the exact line, false, and a handle left all zero.
TEST(InitEncoder, FailuresPrintTheirLine) {
    struct Case {
        uint32_t preset;
        uint32_t check;
        const char *line;
    };
    const Case cases[] = {
        {10, 4, "Error initializing encoder with preset=10 check=4: Specified preset is not "
                "supported (code 8)\n"},
        {10, 16, "Error initializing encoder with preset=10 check=4: Specified preset is not "
                 "supported (code 8)\n"},
        {10 | LZMA_PRESET_EXTREME, 4,
         "Error initializing encoder with preset=2147483658 check=4: Specified preset is not "
         "supported (code 8)\n"},
        {31, 1, "Error initializing encoder with preset=31 check=1: Specified preset is not "
                "supported (code 8)\n"},
        // Ids 2 and 15 fit the field but name no check liblzma has.
        {1, 2, "Error initializing encoder with preset=1 check=2: unknown check method!  "
               "This shouldn't happen.\n (code 3)\n"},
        {3 | LZMA_PRESET_EXTREME, 15,
         "Error initializing encoder with preset=2147483651 check=15: unknown check method!  "
         "This shouldn't happen.\n (code 3)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        lzma_stream strm = LZMA_STREAM_INIT;
        lzma_options_lzma options{};
        testing::internal::CaptureStdout();
        EXPECT_FALSE(init_encoder(&strm, &options, c.preset, static_cast<lzma_check>(c.check)));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(strm.internal, nullptr);
        lzma_end(&strm);
    }
}

} // namespace
