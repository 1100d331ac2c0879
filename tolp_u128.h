// An unsigned 128-bit count for sums and products of 64-bit sizes (the
// memory rule): exact where 64 bits would overflow, and on every target, also
// those whose compiler has no 128-bit integer (32-bit x86 and ARM).
// Arithmetic is modulo 2^128, as for a built-in unsigned type; conversions
// from the built-in integers are implicit, back to 64 bits explicit.
#ifndef TOLP_U128_H
#define TOLP_U128_H

#include <compare>
#include <cstdint>

struct tolp_u128 {
    uint64_t hi = 0; // declared first: the defaulted comparison orders by it
    uint64_t lo = 0;

    constexpr tolp_u128() = default;
    constexpr tolp_u128(uint64_t v) : lo(v) {}
    constexpr tolp_u128(uint64_t high, uint64_t low) : hi(high), lo(low) {}

    // The low 64 bits.
    constexpr explicit operator uint64_t() const { return lo; }
    // The nearest double, for figures in MiB.
    constexpr explicit operator double() const {
        return static_cast<double>(hi) * 18446744073709551616.0 + static_cast<double>(lo);
    }

    friend constexpr bool operator==(const tolp_u128 &, const tolp_u128 &) = default;
    friend constexpr std::strong_ordering operator<=>(const tolp_u128 &, const tolp_u128 &) = default;

    friend constexpr tolp_u128 operator+(tolp_u128 a, tolp_u128 b) {
        const uint64_t lo = a.lo + b.lo;
        return {a.hi + b.hi + (lo < a.lo ? 1u : 0u), lo};
    }

    friend constexpr tolp_u128 operator-(tolp_u128 a, tolp_u128 b) {
        return {a.hi - b.hi - (a.lo < b.lo ? 1u : 0u), a.lo - b.lo};
    }

    friend constexpr tolp_u128 operator*(tolp_u128 a, tolp_u128 b) {
        // a.lo x b.lo in 32-bit halves, then the cross terms that reach the
        // high word.
        const uint64_t a0 = a.lo & 0xffffffffu, a1 = a.lo >> 32;
        const uint64_t b0 = b.lo & 0xffffffffu, b1 = b.lo >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
        const uint64_t lo = (mid << 32) | (p00 & 0xffffffffu);
        const uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
        return {hi + a.hi * b.lo + a.lo * b.hi, lo};
    }

    // Quotient and remainder, bit by bit (a few calls per run); b must not
    // be 0.
    friend constexpr tolp_u128 operator/(tolp_u128 a, tolp_u128 b) { return divmod(a, b, nullptr); }
    friend constexpr tolp_u128 operator%(tolp_u128 a, tolp_u128 b) {
        tolp_u128 r;
        divmod(a, b, &r);
        return r;
    }

    constexpr tolp_u128 &operator+=(tolp_u128 b) { return *this = *this + b; }
    constexpr tolp_u128 &operator-=(tolp_u128 b) { return *this = *this - b; }
    constexpr tolp_u128 &operator*=(tolp_u128 b) { return *this = *this * b; }

  private:
    static constexpr tolp_u128 divmod(tolp_u128 a, tolp_u128 b, tolp_u128 *rem) {
        tolp_u128 q, r;
        for (int i = 127; i >= 0; i--) {
            r = {(r.hi << 1) | (r.lo >> 63), (r.lo << 1) | bit(a, i)};
            if (r >= b) {
                r -= b;
                if (i >= 64) q.hi |= uint64_t{1} << (i - 64);
                else q.lo |= uint64_t{1} << i;
            }
        }
        if (rem) *rem = r;
        return q;
    }

    static constexpr uint64_t bit(tolp_u128 v, int i) { return (i >= 64 ? v.hi >> (i - 64) : v.lo >> i) & 1u; }
};

// Decimal text of v into buf (any value fits); returns the text.
inline const char *tolp_u128_text(tolp_u128 v, char (&buf)[40]) {
    char *p = buf + sizeof buf;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + static_cast<uint64_t>(v % 10u));
        v = v / 10u;
    } while (v != 0u);
    return p;
}

#endif
