// SHA-512 of FIPS 180-4 with a caller-kept state record.
//
// Every sha_process call hashes a private heap copy of its input. Two block
// compressors sit behind it: plain C for any target, and a fast one for
// this target where it has one. On x86-64 the fast one computes the message
// schedule of two blocks at a time in AVX2 registers while the rounds run on
// the integer units with BMI2 rotates; on 64-bit ARM it is the ARMv8.2
// SHA-512 instructions. Neither fast one needs a -march: each is compiled
// for its instructions alone. The CPU is asked at each call whether it has
// them, so the unit keeps no writable state of its own.
#include "sha512.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sha512_impl.h"
#include "tolp_huge.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SHA512_HAVE_AVX2 1
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
// Clang before 16 offers the SHA-512 intrinsics only to a whole build for
// such a CPU, so with clang this target keeps to the portable compressor.
#define SHA512_HAVE_ARMV8_SHA512 1
#include <arm_neon.h>
#include <sys/auxv.h>
#ifndef HWCAP_SHA512
#define HWCAP_SHA512 (1UL << 21)
#endif
#endif

typedef uint32_t u32;
typedef uint64_t u64;

namespace {

const u32 block_size = 128;

// Round constants, FIPS 180-4 section 4.2.3.
alignas(32) const u64 K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// The functions of FIPS 180-4 section 4.1.3.
inline u64 Rot(u64 x, unsigned n) {
    n &= 63;
    return (x >> n) | (x << ((64 - n) & 63));
}
inline u64 Sh(u64 x, unsigned n) { return x >> n; }
inline u64 Ch(u64 x, u64 y, u64 z) { return z ^ (x & (y ^ z)); }
inline u64 Maj(u64 x, u64 y, u64 z) { return ((x | y) & z) | (x & y); }
inline u64 Sigma0(u64 x) { return Rot(x, 28) ^ Rot(x, 34) ^ Rot(x, 39); }
inline u64 Sigma1(u64 x) { return Rot(x, 14) ^ Rot(x, 18) ^ Rot(x, 41); }
inline u64 Gamma0(u64 x) { return Rot(x, 1) ^ Rot(x, 8) ^ Sh(x, 7); }
inline u64 Gamma1(u64 x) { return Rot(x, 19) ^ Rot(x, 61) ^ Sh(x, 6); }

inline u32 sha_min(u32 x, u32 y) { return x < y ? x : y; }

// Big-endian by bytes, so that neither alignment nor host order matters.
inline void store64(u64 x, unsigned char *y) {
    for (int i = 0; i < 8; i++) y[i] = static_cast<unsigned char>(x >> (56 - 8 * i));
}
inline u64 load64(const unsigned char *y) {
    u64 x = 0;
    for (int i = 0; i < 8; i++) x = (x << 8) | y[i];
    return x;
}

// One round. The eight working words take turns in their roles, so the
// caller names them in rotated order instead of moving them.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, wk)                    \
    do {                                                            \
        u64 t0_ = (h) + Sigma1(e) + Ch((e), (f), (g)) + (wk);       \
        u64 t1_ = Sigma0(a) + Maj((a), (b), (c));                   \
        (d) += t0_;                                                 \
        (h) = t0_ + t1_;                                            \
    } while (0)

// Eight rounds from round i on, wk(t) giving W[t] + K[t].
#define SHA512_EIGHT_ROUNDS(i, wk)                                  \
    do {                                                            \
        SHA512_ROUND(a, b, c, d, e, f, g, h, wk((i) + 0));          \
        SHA512_ROUND(h, a, b, c, d, e, f, g, wk((i) + 1));          \
        SHA512_ROUND(g, h, a, b, c, d, e, f, wk((i) + 2));          \
        SHA512_ROUND(f, g, h, a, b, c, d, e, wk((i) + 3));          \
        SHA512_ROUND(e, f, g, h, a, b, c, d, wk((i) + 4));          \
        SHA512_ROUND(d, e, f, g, h, a, b, c, wk((i) + 5));          \
        SHA512_ROUND(c, d, e, f, g, h, a, b, wk((i) + 6));          \
        SHA512_ROUND(b, c, d, e, f, g, h, a, wk((i) + 7));          \
    } while (0)

}  // namespace

void sha512_blocks_portable(u64 st[8], const unsigned char *p, size_t nblocks) {
    for (; nblocks > 0; nblocks--, p += block_size) {
        u64 W[80];
        for (int t = 0; t < 16; t++) W[t] = load64(p + 8 * t);
        for (int t = 16; t < 80; t++)
            W[t] = Gamma1(W[t - 2]) + W[t - 7] + Gamma0(W[t - 15]) + W[t - 16];
        u64 a = st[0], b = st[1], c = st[2], d = st[3];
        u64 e = st[4], f = st[5], g = st[6], h = st[7];
#define SHA512_WK(t) (W[t] + K[t])
        for (int t = 0; t < 80; t += 8) SHA512_EIGHT_ROUNDS(t, SHA512_WK);
#undef SHA512_WK
        st[0] += a; st[1] += b; st[2] += c; st[3] += d;
        st[4] += e; st[5] += f; st[6] += g; st[7] += h;
    }
}

#ifdef SHA512_HAVE_AVX2

namespace {

#define SHA512_FAST __attribute__((target("avx2,bmi,bmi2"), always_inline)) inline

// sigma0 and sigma1 on four words at once. AVX2 has no 64-bit rotate: a
// rotate is a shift pair, except by 8, which is a byte shuffle.
SHA512_FAST __m256i gamma0_x4(__m256i x) {
    const __m256i ror8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                          1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    __m256i r = _mm256_xor_si256(_mm256_srli_epi64(x, 1), _mm256_slli_epi64(x, 63));
    r = _mm256_xor_si256(r, _mm256_shuffle_epi8(x, ror8));
    return _mm256_xor_si256(r, _mm256_srli_epi64(x, 7));
}
SHA512_FAST __m256i gamma1_x4(__m256i x) {
    __m256i r = _mm256_xor_si256(_mm256_srli_epi64(x, 19), _mm256_slli_epi64(x, 45));
    r = _mm256_xor_si256(r, _mm256_srli_epi64(x, 61));
    r = _mm256_xor_si256(r, _mm256_slli_epi64(x, 3));
    return _mm256_xor_si256(r, _mm256_srli_epi64(x, 6));
}

// The message schedule of a pair of blocks (a, b) is kept as 40 vectors:
// vector j holds W[2j], W[2j+1] of a in its low 128-bit lane and the same
// two words of b in its high lane. The lane-wise alignr then supplies the
// odd offsets W[t-7] and W[t-15] without mixing the blocks. w holds the
// words, wk the words plus K, which is what the rounds read, and kx the
// constants in the same layout, so that one pointer reaches all three.
struct pair_schedule {
    alignas(32) u64 w[160];
    alignas(32) u64 wk[160];
    alignas(32) u64 kx[160];
};
const int wk_off = 160, kx_off = 320;  // from w, in words

SHA512_FAST __m256i load_x4(const u64 *p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
}
SHA512_FAST void store_x4(u64 *p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(p), v);
}
// Stores vector v at sp (= w + 4j) and v + K beside it in wk.
SHA512_FAST void store_wk(u64 *sp, __m256i v) {
    store_x4(sp, v);
    store_x4(sp + wk_off, _mm256_add_epi64(v, load_x4(sp + kx_off)));
}

SHA512_FAST void schedule_init(pair_schedule *s) {
#pragma GCC unroll 4
    for (int j = 0; j < 40; j++) {
        __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(K + 2 * j));
        store_x4(s->kx + 4 * j, _mm256_broadcastsi128_si256(k));
    }
}

// Vectors 0 to 7: the sixteen message words of both blocks.
SHA512_FAST void schedule_load(pair_schedule *s, const unsigned char *pa,
                               const unsigned char *pb) {
    const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                           7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pa + 16 * j));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pb + 16 * j));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        store_wk(s->w + 4 * j, _mm256_shuffle_epi8(v, bswap));
    }
}

// Vector j (8 to 39) at sp = w + 4j:
// W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
SHA512_FAST void schedule_step(u64 *sp) {
    __m256i w16 = load_x4(sp - 32);
    __m256i w15 = _mm256_alignr_epi8(load_x4(sp - 28), w16, 8);
    __m256i w7 = _mm256_alignr_epi8(load_x4(sp - 12), load_x4(sp - 16), 8);
    __m256i w2 = load_x4(sp - 4);
    store_wk(sp, _mm256_add_epi64(_mm256_add_epi64(w16, gamma0_x4(w15)),
                                  _mm256_add_epi64(w7, gamma1_x4(w2))));
}

// The rounds in hand-ordered BMI code, eight to an asm statement so that
// the working words stay in the same registers throughout. Each round text
// below does the e-side of round k (T1 into h, then d += T1: the new e) and
// then the a-side of round k-1 (Maj and Sigma0 of the old a, added into the
// new a): the e-chain is first in line for the two rotate ports and the
// a-side of the round before fills the gaps. In round k's names the old a
// is b and its b is c. Maj(x, y, z) = y ^ ((x ^ y) & (y ^ z)) reuses the
// x ^ y of one round as the y ^ z of the next (AB, then BC). 22 ALU
// operations a round. OFF is the byte offset of W + K from q. The
// parameters only ever appear stringified, inside operand names.
#define SHA512_ROUND_TEXT(A, B, C, D, E, F, G, H, OFF, AB, BC) \
    "add " #OFF "(%[q]), %[" #H "]\n\t"                        \
    "rorx $14, %[" #E "], %[t1]\n\t"                           \
    "rorx $18, %[" #E "], %[t2]\n\t"                           \
    "andn %[" #G "], %[" #E "], %[" #AB "]\n\t"                \
    "xor %[t2], %[t1]\n\t"                                     \
    "add %[" #AB "], %[" #H "]\n\t"                            \
    "mov %[" #F "], %[" #AB "]\n\t"                            \
    "and %[" #E "], %[" #AB "]\n\t"                            \
    "rorx $41, %[" #E "], %[t2]\n\t"                           \
    "add %[" #AB "], %[" #H "]\n\t"                            \
    "xor %[t2], %[t1]\n\t"                                     \
    "add %[t1], %[" #H "]\n\t"                                 \
    "add %[" #H "], %[" #D "]\n\t"                             \
    SHA512_A_SIDE_TEXT(A, B, C, AB, BC)
#define SHA512_A_SIDE_TEXT(A, B, C, AB, BC)                    \
    "mov %[" #B "], %[" #AB "]\n\t"                            \
    "rorx $28, %[" #B "], %[t1]\n\t"                           \
    "xor %[" #C "], %[" #AB "]\n\t"                            \
    "rorx $34, %[" #B "], %[t2]\n\t"                           \
    "and %[" #AB "], %[" #BC "]\n\t"                           \
    "xor %[t2], %[t1]\n\t"                                     \
    "rorx $39, %[" #B "], %[t2]\n\t"                           \
    "xor %[" #C "], %[" #BC "]\n\t"                            \
    "xor %[t2], %[t1]\n\t"                                     \
    "add %[" #BC "], %[" #A "]\n\t"                            \
    "add %[t1], %[" #A "]\n\t"

// One schedule vector (see schedule_step) in four parts to spread among
// the rounds. sp + OFF is where it goes, OFF 0 or 32; the offsets below
// are those of schedule_step in bytes, and wk and kx sit 1280 and 2560
// bytes after w.
#define SHA512_STEP_1(OFF)                                     \
    "vmovdqa " #OFF "-224(%[sp]), %[y1]\n\t"                   \
    "vpalignr $8, " #OFF "-256(%[sp]), %[y1], %[y1]\n\t"       \
    "vpsrlq $1, %[y1], %[y2]\n\t"                              \
    "vpsllq $63, %[y1], %[y3]\n\t"                             \
    "vpxor %[y3], %[y2], %[y2]\n\t"                            \
    "vpshufb %[ror8], %[y1], %[y3]\n\t"                        \
    "vpxor %[y3], %[y2], %[y2]\n\t"
#define SHA512_STEP_2(OFF)                                     \
    "vpsrlq $7, %[y1], %[y3]\n\t"                              \
    "vpxor %[y3], %[y2], %[y2]\n\t"                            \
    "vpaddq " #OFF "-256(%[sp]), %[y2], %[y2]\n\t"             \
    "vmovdqa " #OFF "-96(%[sp]), %[y1]\n\t"                    \
    "vpalignr $8, " #OFF "-128(%[sp]), %[y1], %[y1]\n\t"       \
    "vpaddq %[y1], %[y2], %[y2]\n\t"
#define SHA512_STEP_3(OFF)                                     \
    "vmovdqa " #OFF "-32(%[sp]), %[y1]\n\t"                    \
    "vpsrlq $19, %[y1], %[y3]\n\t"                             \
    "vpsllq $45, %[y1], %[y4]\n\t"                             \
    "vpxor %[y4], %[y3], %[y3]\n\t"                            \
    "vpsrlq $61, %[y1], %[y4]\n\t"                             \
    "vpxor %[y4], %[y3], %[y3]\n\t"
#define SHA512_STEP_4(OFF)                                     \
    "vpsllq $3, %[y1], %[y4]\n\t"                              \
    "vpxor %[y4], %[y3], %[y3]\n\t"                            \
    "vpsrlq $6, %[y1], %[y4]\n\t"                              \
    "vpxor %[y4], %[y3], %[y3]\n\t"                            \
    "vpaddq %[y3], %[y2], %[y2]\n\t"                           \
    "vmovdqa %[y2], " #OFF "(%[sp])\n\t"                       \
    "vpaddq " #OFF "+2560(%[sp]), %[y2], %[y2]\n\t"            \
    "vmovdqa %[y2], " #OFF "+1280(%[sp])\n\t"

#define SHA512_ROUND_OPERANDS                                                        \
    [a] "+r"(a), [b] "+r"(b), [c] "+r"(c), [d] "+r"(d), [e] "+r"(e), [f] "+r"(f),   \
        [g] "+r"(g), [h] "+r"(h), [x0] "+r"(x0), [x1] "+r"(x1), [t1] "=&r"(t1),      \
        [t2] "=&r"(t2)

// The 80 rounds of one block, whose W + K start at q with a stride of 4
// words per pair of rounds. During the first `steps` of the ten passes of
// eight rounds, two vectors of the next pair's schedule are worked out at
// sp on the side: the integer units do the rounds, the vector units the
// schedule, and neither waits for the other.
SHA512_FAST void block_rounds(u64 st[8], const u64 *q, u64 *sp, int steps) {
    const __m256i ror8 = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                          1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    u64 a = st[0], b = st[1], c = st[2], d = st[3];
    u64 e = st[4], f = st[5], g = st[6], h = st[7];
    // The first round's a-side belongs to no round. With bc = 0 it adds
    // c + Sigma0(b) to a, so take that off beforehand.
    a -= c + Sigma0(b);
    u64 x0 = 0, x1 = 0, t1, t2;
    __m256i y1, y2, y3, y4;
    int pass = 0;
    for (; pass < steps; pass++, q += 16, sp += 8)
        asm(SHA512_ROUND_TEXT(a, b, c, d, e, f, g, h, 0, x0, x1) SHA512_STEP_1(0)
            SHA512_ROUND_TEXT(h, a, b, c, d, e, f, g, 8, x1, x0) SHA512_STEP_2(0)
            SHA512_ROUND_TEXT(g, h, a, b, c, d, e, f, 32, x0, x1) SHA512_STEP_3(0)
            SHA512_ROUND_TEXT(f, g, h, a, b, c, d, e, 40, x1, x0) SHA512_STEP_4(0)
            SHA512_ROUND_TEXT(e, f, g, h, a, b, c, d, 64, x0, x1) SHA512_STEP_1(32)
            SHA512_ROUND_TEXT(d, e, f, g, h, a, b, c, 72, x1, x0) SHA512_STEP_2(32)
            SHA512_ROUND_TEXT(c, d, e, f, g, h, a, b, 96, x0, x1) SHA512_STEP_3(32)
            SHA512_ROUND_TEXT(b, c, d, e, f, g, h, a, 104, x1, x0) SHA512_STEP_4(32)
            : SHA512_ROUND_OPERANDS, [y1] "=&x"(y1), [y2] "=&x"(y2), [y3] "=&x"(y3),
              [y4] "=&x"(y4)
            : [q] "r"(q), [sp] "r"(sp), [ror8] "x"(ror8)
            : "cc", "memory");
    for (; pass < 10; pass++, q += 16)
        asm(SHA512_ROUND_TEXT(a, b, c, d, e, f, g, h, 0, x0, x1)
            SHA512_ROUND_TEXT(h, a, b, c, d, e, f, g, 8, x1, x0)
            SHA512_ROUND_TEXT(g, h, a, b, c, d, e, f, 32, x0, x1)
            SHA512_ROUND_TEXT(f, g, h, a, b, c, d, e, 40, x1, x0)
            SHA512_ROUND_TEXT(e, f, g, h, a, b, c, d, 64, x0, x1)
            SHA512_ROUND_TEXT(d, e, f, g, h, a, b, c, 72, x1, x0)
            SHA512_ROUND_TEXT(c, d, e, f, g, h, a, b, 96, x0, x1)
            SHA512_ROUND_TEXT(b, c, d, e, f, g, h, a, 104, x1, x0)
            : SHA512_ROUND_OPERANDS
            : [q] "r"(q)
            : "cc", "memory");
    // Round 79's a-side: its old a is now b.
    asm(SHA512_A_SIDE_TEXT(a, b, c, x0, x1) : SHA512_ROUND_OPERANDS : : "cc");
    st[0] += a; st[1] += b; st[2] += c; st[3] += d;
    st[4] += e; st[5] += f; st[6] += g; st[7] += h;
}

// Copies one or two blocks from src to dst. schedule_load then reads them
// back in 16-byte halves of these 32-byte stores, which the store buffer
// serves.
SHA512_FAST void copy_blocks(unsigned char *dst, const unsigned char *src, size_t nblocks) {
    for (size_t j = 0; j < 4 * nblocks; j++)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32 * j),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 32 * j)));
}

// The blocks at p, or, with `copy` set, the blocks at src, each pair of
// them copied to copy just before it is read from there: the copy is made
// while the rounds of the pair before run, so it costs next to nothing.
template <bool copying>
SHA512_FAST void blocks_avx2(u64 st[8], const unsigned char *src, unsigned char *copy,
                             size_t nblocks) {
    if (nblocks == 0) return;
    const unsigned char *p = copying ? copy : src;
    pair_schedule sched[2];
    schedule_init(&sched[0]);
    schedule_init(&sched[1]);
    int cur = 0;
    // An odd last block is scheduled beside itself and its twin not run.
    if (copying) copy_blocks(copy, src, nblocks > 1 ? 2 : 1);
    schedule_load(&sched[0], p, nblocks > 1 ? p + block_size : p);
    for (int j = 8; j < 40; j++) schedule_step(sched[0].w + 4 * j);
    for (size_t off = 0;;) {
        const size_t here = nblocks > 1 ? 2 : 1;
        const size_t next = off + here * block_size;
        const size_t left = nblocks - here;
        pair_schedule *ns = &sched[cur ^ 1];
        const u64 *wk = sched[cur].wk;
        if (left == 0) {
            block_rounds(st, wk, nullptr, 0);
            if (here == 2) block_rounds(st, wk + 2, nullptr, 0);
            return;
        }
        if (copying) copy_blocks(copy + next, src + next, left > 1 ? 2 : 1);
        schedule_load(ns, p + next, p + (left > 1 ? next + block_size : next));
        // Steps 8 to 27 beside the first block, 28 to 39 beside the second.
        block_rounds(st, wk, ns->w + 32, 10);
        if (here == 2)
            block_rounds(st, wk + 2, ns->w + 112, 6);
        else
            for (int j = 28; j < 40; j++) schedule_step(ns->w + 4 * j);
        off = next;
        nblocks = left;
        cur ^= 1;
    }
}

}  // namespace

__attribute__((target("avx2,bmi,bmi2")))
void sha512_blocks_fast(u64 st[8], const unsigned char *p, size_t nblocks) {
    blocks_avx2<false>(st, p, nullptr, nblocks);
}

__attribute__((target("avx2,bmi,bmi2")))
void sha512_copy_blocks_fast(u64 st[8], unsigned char *dst, const unsigned char *src,
                             size_t nblocks) {
    blocks_avx2<true>(st, src, dst, nblocks);
}

bool sha512_fast_path_usable() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
}

const char *sha512_fast_path_name() { return "avx2+bmi2"; }

#elif defined(SHA512_HAVE_ARMV8_SHA512)

namespace {

#define SHA512_ARM_FAST __attribute__((target("arch=armv8.2-a+sha3"), always_inline)) inline

// The hash words sit in pairs, ab = {a, b} (a in lane 0) and so on, as they
// lie in st. Two rounds: sha512h does the e-side of both (its result holds
// T1 of the first round in lane 1, of the second in lane 0), sha512h2 the
// a-side, and d + T1, c + T1 are the two new e words. wk holds W + K of the
// first round in lane 0 and of the second in lane 1; sha512h wants them
// crossed, added to h and g.
SHA512_ARM_FAST void two_rounds(uint64x2_t &ab, uint64x2_t &cd, uint64x2_t &ef, uint64x2_t &gh,
                                uint64x2_t wk) {
    const uint64x2_t fg = vextq_u64(ef, gh, 1);
    const uint64x2_t de = vextq_u64(cd, ef, 1);
    const uint64x2_t t1 = vsha512hq_u64(vaddq_u64(gh, vextq_u64(wk, wk, 1)), fg, de);
    const uint64x2_t new_ef = vaddq_u64(cd, t1);
    const uint64x2_t new_ab = vsha512h2q_u64(t1, cd, ab);
    gh = ef;
    ef = new_ef;
    cd = ab;
    ab = new_ab;
}

// One block whose sixteen message words (already in host order) are in
// w[0..7], two to a vector. The schedule runs in the same eight vectors:
// W[t], W[t+1] = s1(W[t-2..t-1]) + W[t-7..t-6] + s0(W[t-15..t-14]) +
// W[t-16..t-15], which sha512su0 and sha512su1 do in two steps.
SHA512_ARM_FAST void block_armv8(uint64x2_t h[4], uint64x2_t w[8]) {
    uint64x2_t ab = h[0], cd = h[1], ef = h[2], gh = h[3];
#pragma GCC unroll 40
    for (int j = 0; j < 40; j++) {
        if (j >= 8)
            w[j % 8] = vsha512su1q_u64(vsha512su0q_u64(w[j % 8], w[(j + 1) % 8]), w[(j + 7) % 8],
                                       vextq_u64(w[(j + 4) % 8], w[(j + 5) % 8], 1));
        two_rounds(ab, cd, ef, gh, vaddq_u64(w[j % 8], vld1q_u64(K + 2 * j)));
    }
    h[0] = vaddq_u64(h[0], ab);
    h[1] = vaddq_u64(h[1], cd);
    h[2] = vaddq_u64(h[2], ef);
    h[3] = vaddq_u64(h[3], gh);
}

// The blocks at src; with copy set, each block is also written to copy, and
// what is hashed is the bytes as written there.
SHA512_ARM_FAST void blocks_armv8(u64 st[8], const unsigned char *src, unsigned char *copy,
                                  size_t nblocks) {
    uint64x2_t h[4] = {vld1q_u64(st), vld1q_u64(st + 2), vld1q_u64(st + 4), vld1q_u64(st + 6)};
    for (; nblocks > 0; nblocks--, src += block_size) {
        uint64x2_t w[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            const uint8x16_t bytes = vld1q_u8(src + 16 * j);
            if (copy != nullptr) vst1q_u8(copy + 16 * j, bytes);
            w[j] = vreinterpretq_u64_u8(vrev64q_u8(bytes));
        }
        if (copy != nullptr) copy += block_size;
        block_armv8(h, w);
    }
    for (int i = 0; i < 4; i++) vst1q_u64(st + 2 * i, h[i]);
}

}  // namespace

__attribute__((target("arch=armv8.2-a+sha3")))
void sha512_blocks_fast(u64 st[8], const unsigned char *p, size_t nblocks) {
    blocks_armv8(st, p, nullptr, nblocks);
}

__attribute__((target("arch=armv8.2-a+sha3")))
void sha512_copy_blocks_fast(u64 st[8], unsigned char *dst, const unsigned char *src,
                             size_t nblocks) {
    blocks_armv8(st, src, dst, nblocks);
}

bool sha512_fast_path_usable() { return (getauxval(AT_HWCAP) & HWCAP_SHA512) != 0; }

const char *sha512_fast_path_name() { return "armv8.2 sha512"; }

#else

void sha512_blocks_fast(u64 st[8], const unsigned char *p, size_t nblocks) {
    sha512_blocks_portable(st, p, nblocks);
}

void sha512_copy_blocks_fast(u64 st[8], unsigned char *dst, const unsigned char *src,
                             size_t nblocks) {
    memcpy(dst, src, nblocks * block_size);
    sha512_blocks_portable(st, dst, nblocks);
}

bool sha512_fast_path_usable() { return false; }

const char *sha512_fast_path_name() { return "none"; }

#endif

namespace {

// The compressor for this CPU. Asking each time costs a load and a test
// and keeps the unit free of process-wide writable state.
inline void compress_blocks(u64 st[8], const unsigned char *p, size_t nblocks) {
    if (sha512_fast_path_usable())
        sha512_blocks_fast(st, p, nblocks);
    else
        sha512_blocks_portable(st, p, nblocks);
}

void sha_compress(sha512_state *md, const unsigned char *buf) {
    compress_blocks(md->state, buf, 1);
}

// The one place that allocates the input copy, so that the failure message
// names it. A failure ends the process.
//
// A large block comes straight from mmap, and every 4 KiB page of it faults
// on first write: a 64 MiB copy took some 40 ms that way here, against 90
// ms for hashing it. So a large block comes from tolp_huge_alloc: it starts
// on a 2 MiB boundary and asks for 2 MiB pages, which cuts the faults by 512
// and the cost to the kernel clearing the pages (6 to 8 ms for 64 MiB). Only
// a hint: where transparent huge pages are off nothing changes.
unsigned char *alloc_copy(size_t len) {
    const int line = __LINE__; void *p = tolp_huge_alloc(len);
    if (!p) {
        fprintf(stderr, "Failed to allocate %lu bytes at %s:%d\n", static_cast<unsigned long>(len),
                "sha-2/sha512.cpp", line);
        exit(1);
    }
    return static_cast<unsigned char *>(p);
}

// A new heap block of len bytes holding a copy of str.
unsigned char *sortof_strdup(const void *str, int len) {
    unsigned char *p = alloc_copy(static_cast<size_t>(len));
    memcpy(p, str, static_cast<size_t>(len));
    return p;
}

// Absorbs n bytes that already sit in the private copy: top up a partly
// filled buf, compress the whole blocks straight from the copy, keep the
// tail in buf.
void absorb(sha512_state *md, const unsigned char *in, size_t n) {
    while (n > 0) {
        if (md->curlen == 0 && n >= block_size) {
            size_t blocks = n / block_size;
            compress_blocks(md->state, in, blocks);
            md->length += static_cast<u64>(blocks) * 1024;
            in += blocks * block_size;
            n -= blocks * block_size;
        } else {
            u32 take = sha_min(static_cast<u32>(n < block_size ? n : block_size),
                               block_size - md->curlen);
            memcpy(md->buf + md->curlen, in, take);
            md->curlen += take;
            in += take;
            n -= take;
            if (md->curlen == block_size) {
                sha_compress(md, md->buf);
                md->length += 1024;
                md->curlen = 0;
            }
        }
    }
}

// Inputs up to this size are copied whole and then hashed; the copy stays
// in cache anyway.
const size_t whole_copy_max = 256 * 1024;

// Without the fast path, longer inputs are copied and hashed piece by
// piece, each piece hashed while it is still in L2 after its copy.
const size_t piece_size = 64 * 1024;

// Copies nblocks whole blocks from src to dst and compresses them, reading
// them from dst.
void copy_and_compress(u64 st[8], unsigned char *dst, const unsigned char *src, size_t nblocks) {
    if (sha512_fast_path_usable()) {
        sha512_copy_blocks_fast(st, dst, src, nblocks);
        return;
    }
    const size_t piece_blocks = piece_size / block_size;
    for (size_t done = 0; done < nblocks; done += piece_blocks) {
        size_t k = nblocks - done < piece_blocks ? nblocks - done : piece_blocks;
        memcpy(dst + done * block_size, src + done * block_size, k * block_size);
        sha512_blocks_portable(st, dst + done * block_size, k);
    }
}

}  // namespace

void sha_init(sha512_state *md) {
    md->curlen = 0;
    md->length = 0;
    md->state[0] = 0x6a09e667f3bcc908ULL;
    md->state[1] = 0xbb67ae8584caa73bULL;
    md->state[2] = 0x3c6ef372fe94f82bULL;
    md->state[3] = 0xa54ff53a5f1d36f1ULL;
    md->state[4] = 0x510e527fade682d1ULL;
    md->state[5] = 0x9b05688c2b3e6c1fULL;
    md->state[6] = 0x1f83d9abfb41bd6bULL;
    md->state[7] = 0x5be0cd19137e2179ULL;
}

void sha_process(sha512_state *md, const void *src, uint32_t inlen) {
    if (inlen == 0) return;
    const unsigned char *from = static_cast<const unsigned char *>(src);
    if (inlen <= whole_copy_max) {
        unsigned char *copy = sortof_strdup(from, static_cast<int>(inlen));
        absorb(md, copy, inlen);
        tolp_huge_free(copy);
        return;
    }
    // The same steps as absorb() on a whole copy, with the copy made as the
    // hashing goes. Sizes past INT_MAX too: everything here is size_t.
    const size_t n = inlen;
    unsigned char *copy = alloc_copy(n);
    size_t off = 0;
    if (md->curlen != 0) {  // top up buf; n is far more than it needs
        off = block_size - md->curlen;
        memcpy(copy, from, off);
        absorb(md, copy, off);
    }
    const size_t blocks = (n - off) / block_size;
    copy_and_compress(md->state, copy + off, from + off, blocks);
    md->length += static_cast<u64>(blocks) * 1024;
    off += blocks * block_size;
    memcpy(copy + off, from + off, n - off);
    absorb(md, copy + off, n - off);  // the tail, into buf
    tolp_huge_free(copy);
}

void sha_done(sha512_state *md, void *out) {
    md->length += static_cast<u64>(md->curlen) * 8;
    md->buf[md->curlen++] = 0x80;
    // No room for the length field: pad out this block and start another.
    if (md->curlen > 112) {
        memset(md->buf + md->curlen, 0, block_size - md->curlen);
        sha_compress(md, md->buf);
        md->curlen = 0;
    }
    memset(md->buf + md->curlen, 0, 120 - md->curlen);
    md->curlen = 120;
    store64(md->length, md->buf + 120);
    sha_compress(md, md->buf);
    unsigned char *o = static_cast<unsigned char *>(out);
    for (int i = 0; i < 8; i++) store64(md->state[i], o + 8 * i);
}
