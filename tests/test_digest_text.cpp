// The digest helpers: print_sum's text and compare_sum's verdict and report.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tolp_mem_run.h"
#include "test_support.h"

namespace {

// A digest with bytes below 0x10 (leading zero), above 0x9f (letters) and
// with the top bit set.
struct Digest {
    unsigned char b[64];
    Digest() {
        // The factor 37 is odd, so the 64 values differ from each other modulo 256. The three
        // bytes set after the loop fix the start of the text at "00ab0f", which the short widths
        // below are checked against.
        for (int i = 0; i < 64; i++) b[i] = static_cast<unsigned char>(i * 37 + 0x0a);
        b[0] = 0x00;
        b[1] = 0xab;
        b[2] = 0x0f;
    }
};

std::string printed(unsigned char *sum, int bits) {
    FILE *f = tmpfile();
    EXPECT_NE(f, nullptr);
    print_sum(f, sum, bits);
    std::string text;
    // A stream open for update needs a repositioning call between writing and reading; this one
    // also goes back to the first byte.
    rewind(f);
    // c is an int so that a byte of 0xff stays distinct from EOF.
    for (int c; (c = fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    fclose(f);
    return text;
}

TEST(PrintSum, WritesBitsOver8BytesAsLowerCaseHexAndNothingElse) {
    Digest d;
    EXPECT_EQ(printed(d.b, 512), to_hex(d.b, 64));
    EXPECT_EQ(printed(d.b, 512).size(), 128u);
    struct Case {
        int bits;
        const char *text;
    };
    // The width is divided by 8 and rounded down: 20 bits give 2 bytes, so 0x0f is left out, and 7
    // bits give none.
    const Case cases[] = {
        {20, "00ab"},  // whole bytes only
        {24, "00ab0f"},
        {8, "00"},
        {7, ""},
        {0, ""},
        {-8, ""},
        {-512, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(printed(d.b, c.bits), c.text) << c.bits << " bits";
}

TEST(CompareSum, ReportsTheFirstDifferenceOnly) {
    struct Case {
        const char *name;
        int index_a, value_a;  // byte of the generated digest to change; -1 none
        int index_b, value_b;  // a second one
        int bits;
        // 1 when the expected byte is the greater, -1 when the generated one is, 0 when no
        // compared byte differs. Bytes compare as unsigned: 0x05 against 0xff gives -1, where
        // signed chars would give 1.
        int result;
        const char *stderr_text;
    };
    const Case cases[] = {
        {"equal", -1, 0, -1, 0, 512, 0, ""},
        {"expected greater", 5, 0x00, -1, 0, 512, 1,
         "Hash mismatch at 5: '05' (expected) != '00' (generated)\n"},
        {"generated greater, top bit set", 5, 0xff, -1, 0, 512, -1,
         "Hash mismatch at 5: '05' (expected) != 'ff' (generated)\n"},
        {"lowest index wins", 9, 0x00, 3, 0x00, 512, 1,
         "Hash mismatch at 3: '03' (expected) != '00' (generated)\n"},
        {"last byte", 63, 0x40, -1, 0, 512, -1,
         "Hash mismatch at 63: '3f' (expected) != '40' (generated)\n"},
        {"past the compared width", 63, 0x40, -1, 0, 504, 0, ""},
        {"partial byte not compared", 2, 0x00, -1, 0, 20, 0, ""},
        {"zero width", 0, 0x01, -1, 0, 0, 0, ""},
        {"negative width", 0, 0x01, -1, 0, -8, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char ref[64], gen[64];
        // Each byte equals its index, so the expected value in a report is the index in hex: 63
        // shows as '3f'.
        for (int i = 0; i < 64; i++) ref[i] = gen[i] = static_cast<unsigned char>(i);
        if (c.index_a >= 0) gen[c.index_a] = static_cast<unsigned char>(c.value_a);
        if (c.index_b >= 0) gen[c.index_b] = static_cast<unsigned char>(c.value_b);
        testing::internal::CaptureStderr();
        int r = compare_sum(ref, gen, c.bits);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(r, c.result);
    }
}

TEST(CompareSum, NullDigestIsMinusOneSilently) {
    unsigned char d[64] = {};
    unsigned char *sides[][2] = {{nullptr, d}, {d, nullptr}, {nullptr, nullptr}};
    for (auto &s : sides) {
        testing::internal::CaptureStderr();
        // -1 is also the result for a greater generated byte; the empty standard error is what
        // tells the two apart.
        EXPECT_EQ(compare_sum(s[0], s[1], 512), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

}  // namespace
