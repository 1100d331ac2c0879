// SHA-512: published answers, buffering at every split, the state record's
// counters, both block compressors, a call past 2^31 bytes and the failed
// copy. OpenSSL's one-shot digest is the reference for generated messages.
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sha512.h"
#include "sha512_impl.h"
#include "test_support.h"

namespace {

std::string openssl_hex(const unsigned char *p, size_t n) {
    unsigned char md[64];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(p, n, md, &len, EVP_sha512(), nullptr), 1);
    return to_hex(md, 64);
}
std::string openssl_hex(const std::string &s) {
    return openssl_hex(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// Ours, fed in consecutive pieces of the given sizes; the last piece takes
// whatever is left.
std::string ours_hex(const unsigned char *p, size_t n, const std::vector<size_t> &pieces = {}) {
    sha512_state st;
    sha_init(&st);
    size_t done = 0;
    for (size_t k : pieces) {
        k = std::min(k, n - done);
        sha_process(&st, p + done, static_cast<uint32_t>(k));
        done += k;
    }
    if (done < n) sha_process(&st, p + done, static_cast<uint32_t>(n - done));
    unsigned char out[64];
    sha_done(&st, out);
    return to_hex(out, 64);
}
std::string ours_hex(const std::string &s, const std::vector<size_t> &pieces = {}) {
    return ours_hex(reinterpret_cast<const unsigned char *>(s.data()), s.size(), pieces);
}

const std::string fips_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

struct Published {
    const char *name;
    std::string message;
    const char *digest;
};

const Published published[] = {
    {"empty", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"abc", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"two_block_896_bits", fips_896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"million_a", std::string(1000000, 'a'),
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(Sha512, PublishedExamples) {
    for (const Published &p : published) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(ours_hex(p.message), p.digest);
    }
}

// One known answer many ways: any way of cutting the message into calls,
// any alignment of the caller's buffer, gives the same digest.
TEST(Sha512, SameDigestHoweverTheMessageIsFed) {
    for (const Published &p : published) {
        if (p.message.size() > 1000) continue;
        SCOPED_TRACE(p.name);
        const std::string &m = p.message;
        EXPECT_EQ(ours_hex(m, std::vector<size_t>(m.size(), 1)), p.digest) << "byte by byte";
        for (size_t cut = 0; cut <= m.size(); cut++)
            EXPECT_EQ(ours_hex(m, {cut}), p.digest) << "split at " << cut;
        for (size_t offset = 1; offset < 8; offset++) {
            std::vector<unsigned char> shifted(m.size() + offset);
            memcpy(shifted.data() + offset, m.data(), m.size());
            EXPECT_EQ(ours_hex(shifted.data() + offset, m.size()), p.digest) << "offset " << offset;
        }
    }
    // A message long enough for every split to move both the partial
    // block at the front and the one at the back.
    const std::string m = random_bytes(700, 7);
    const std::string want = openssl_hex(m);
    for (size_t cut = 0; cut <= m.size(); cut++) ASSERT_EQ(ours_hex(m, {cut}), want) << cut;
    for (size_t a = 0; a < 140; a += 3)
        for (size_t b = 0; b < 140; b += 5) ASSERT_EQ(ours_hex(m, {a, b}), want) << a << "+" << b;
}

// Long messages go through the copy that is made and hashed piece by piece;
// these sizes put the piece edges and the call edges everywhere.
TEST(Sha512, LongMessagesInUnevenPieces) {
    const std::string m = random_bytes(3 * 1048576 + 77, 11);
    const std::string want = openssl_hex(m);
    const std::vector<std::vector<size_t>> feeds = {
        {},
        {1, 127, 300},
        {5, 300000, 1, 65536 * 3 + 17},
        {262144, 262145, 1},
        {127, 1048576, 128, 999999},
        {2 * 1048576 + 3},
    };
    for (const auto &f : feeds) EXPECT_EQ(ours_hex(m, f), want) << "feed #" << (&f - feeds.data());
    // From an odd address too.
    std::vector<unsigned char> shifted(m.size() + 3);
    memcpy(shifted.data() + 3, m.data(), m.size());
    EXPECT_EQ(ours_hex(shifted.data() + 3, m.size(), {100000}), want);
}

TEST(Sha512, LengthsAroundThePaddingEdges) {
    // 111 pending bytes still leave room for the length; 112 do not.
    const size_t lengths[] = {0,   1,   111, 112, 113, 127, 128, 129,  239,
                              240, 255, 256, 257, 1023, 1024, 1025, 5 * 1048576 + 111};
    for (size_t n : lengths) {
        const std::string m = random_bytes(n, 1000 + n);
        EXPECT_EQ(ours_hex(m), openssl_hex(m)) << n << " bytes";
    }
}

TEST(Sha512, RandomMessagesMatchOpenSSL) {
    const uint64_t seed = 20240601;
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 3000; i++) {
        const size_t n = rng() % 4096;
        const std::string m = random_bytes(n, rng());
        std::vector<size_t> pieces;
        for (size_t left = n; left > 0 && rng() % 4 != 0;) {
            size_t k = rng() % (left + 1);
            pieces.push_back(k);
            left -= k;
        }
        ASSERT_EQ(ours_hex(m, pieces), openssl_hex(m))
            << "seed " << seed << ", message #" << i << " of " << n << " bytes";
    }
}

// The counters of the state record: length in bits, curlen in bytes.
TEST(Sha512, LengthAndCurlenFollowTheBuffering) {
    const std::string m = random_bytes(1000, 3);
    const auto *p = reinterpret_cast<const unsigned char *>(m.data());
    struct Case {
        std::vector<uint32_t> calls;
        uint64_t length;
        uint32_t curlen;
    };
    const Case cases[] = {
        {{300}, 2048, 44},         // two whole blocks, 44 bytes pending
        {{127}, 0, 127},           // nothing compressed yet
        {{128}, 1024, 0},          // a full block leaves nothing pending
        {{100, 100}, 1024, 72},    // the second call tops up, then keeps the rest
        {{1, 127, 300}, 3072, 44}, // 428 bytes
        {{0, 0}, 0, 0},
    };
    for (const Case &c : cases) {
        sha512_state st;
        sha_init(&st);
        size_t done = 0;
        for (uint32_t k : c.calls) {
            sha_process(&st, p + done, k);
            done += k;
        }
        EXPECT_EQ(st.length, c.length) << done << " bytes";
        EXPECT_EQ(st.curlen, c.curlen) << done << " bytes";
        EXPECT_EQ(memcmp(st.buf, p + done - c.curlen, c.curlen), 0) << done << " bytes";
    }
}

TEST(Sha512, DoneCountsThePendingBytesAndLeavesCurlenAt120) {
    for (size_t n : {0, 111, 112, 200, 256}) {
        const std::string m = random_bytes(n, n);
        sha512_state st;
        sha_init(&st);
        sha_process(&st, m.data(), static_cast<uint32_t>(n));
        unsigned char out[64];
        sha_done(&st, out);
        EXPECT_EQ(st.length, 8 * n) << n;
        EXPECT_EQ(st.curlen, 120u) << n;
        EXPECT_EQ(to_hex(out, 64), openssl_hex(m)) << n;
    }
}

TEST(Sha512, EmptyCallChangesNothing) {
    const std::string m = random_bytes(300, 5);
    sha512_state st;
    sha_init(&st);
    sha_process(&st, m.data(), 300);
    sha512_state before;
    memcpy(&before, &st, sizeof st);
    sha_process(&st, m.data(), 0);
    EXPECT_EQ(memcmp(&before, &st, sizeof st), 0);
}

// The fast path and the portable one, on the same states and blocks, from
// odd addresses, for block counts that cover the pairing of blocks and an
// odd block left at the end; the copying variant must also leave an exact
// copy and nothing written past it.
TEST(Sha512, FastAndPortableCompressorsAgree) {
    if (!sha512_fast_path_usable())
        GTEST_SKIP() << "no fast compressor on this CPU (this target's: "
                     << sha512_fast_path_name() << ")";
    const std::string data = random_bytes(64 * 128 + 8, 99);
    std::mt19937_64 rng(42);
    for (size_t nblocks : {0, 1, 2, 3, 4, 5, 8, 9, 17, 64}) {
        for (size_t offset : {0, 1, 5}) {
            SCOPED_TRACE(testing::Message() << nblocks << " blocks at offset " << offset);
            uint64_t a[8], b[8], c[8];
            for (int i = 0; i < 8; i++) a[i] = b[i] = c[i] = rng();
            const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + offset;
            sha512_blocks_portable(a, p, nblocks);
            sha512_blocks_fast(b, p, nblocks);
            EXPECT_EQ(memcmp(a, b, sizeof a), 0);
            std::vector<unsigned char> copy(nblocks * 128 + 3 + 16, 0xee);
            sha512_copy_blocks_fast(c, copy.data() + 3, p, nblocks);
            EXPECT_EQ(memcmp(a, c, sizeof a), 0);
            EXPECT_EQ(memcmp(copy.data() + 3, p, nblocks * 128), 0);
            EXPECT_EQ(std::string(copy.end() - 16, copy.end()), std::string(16, '\xee'));
        }
    }
}

// inlen is 32 bits wide: one call past INT32_MAX must not wrap. About 4.3
// GiB in use at the peak (the message and its private copy); a few
// seconds.
TEST(Sha512, SingleCallPast2To31Bytes) {
#if SIZE_MAX <= UINT32_MAX
    GTEST_SKIP() << "a 32-bit address space cannot hold the message and its copy";
#else
    const size_t n = (size_t{1} << 31) + 1000;
    std::unique_ptr<unsigned char[]> m(new unsigned char[n]);  // no zero fill
    // Cheap but position-dependent content, so that a wrapped offset would
    // hash different bytes.
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = i * 0x9e3779b97f4a7c15ULL;
        memcpy(&m[i], &v, std::min<size_t>(8, n - i));
    }
    sha512_state st;
    sha_init(&st);
    sha_process(&st, m.get(), static_cast<uint32_t>(n));
    EXPECT_EQ(st.length, uint64_t{8} * (n - n % 128));
    EXPECT_EQ(st.curlen, n % 128);
    unsigned char out[64];
    sha_done(&st, out);
    EXPECT_EQ(to_hex(out, 64), openssl_hex(m.get(), n));
#endif
}

// Runs in the death test's child: with no address space to spare, the
// 64 MiB copy cannot be had.
void hash_without_room_for_the_copy() {
    const size_t n = 64 << 20;
    std::vector<unsigned char> m(n, 1);
    rlimit lim;
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = 0;
    setrlimit(RLIMIT_AS, &lim);
    sha512_state st;
    sha_init(&st);
    sha_process(&st, m.data(), static_cast<uint32_t>(n));
}

TEST(Sha512DeathTest, FailedCopyEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "ASan's allocator and exit hooks need the address space this test takes away";
#endif
    if (!address_space_limit_binds())
        GTEST_SKIP() << "address-space limits do not bind here (user-mode emulation)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hash_without_room_for_the_copy(), testing::ExitedWithCode(1),
                "^Failed to allocate 67108864 bytes at sha-2/sha512.cpp:[0-9]+\n$");
}

}  // namespace
