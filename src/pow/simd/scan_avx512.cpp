// The AVX-512 variants: eight nonces per 512-bit register, and four per 256-bit register with
// the same instructions (AVX-512VL). Both rely on vprolq for ρ and θ and on vpternlogq for the
// three-input steps (the column parities and χ), which together more than halve the
// instruction count against AVX2.
// g++ 12 reports the unspecified pass-through operand inside its own unmasked AVX-512 shift
// intrinsics as possibly uninitialised; the operand is never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "pow/simd/pow_kernel.h"
#include "pow/simd/variants.h"

namespace tarsel::pow::simd {
namespace {

// vpternlogq truth tables, indexed by (a << 2) | (b << 1) | c.
constexpr int ternlog_xor3 = 0x96;  // a ^ b ^ c
// The result is 1 at indices 1, 4, 6 and 7, and setting those bits gives 0xD2. For example, index
// 5 means a = 1, b = 0, c = 1, where 1 ^ (1 & 1) is 0.
constexpr int ternlog_chi = 0xD2;   // a ^ (~b & c)

// Operations on eight lanes. Since complemented is false, the kernel uses chi directly and stores
// the state without inverted lanes.
struct Avx512Ops {
  using V = __m512i;
  static constexpr unsigned width = 8;
  static constexpr bool complemented = false;

  static TARSEL_POW_INLINE V splat(std::uint64_t x) {
    return _mm512_set1_epi64(static_cast<long long>(x));
  }
  static TARSEL_POW_INLINE V nonces(std::uint64_t first) {
    // This intrinsic takes the highest lane first, so the descending list puts first in lane 0 and
    // first + 7 in lane 7. The kernel depends on that order when it turns a mask bit back into a
    // nonce offset.
    return _mm512_add_epi64(splat(first), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
  }
  static TARSEL_POW_INLINE V bxor(V a, V b) { return _mm512_xor_si512(a, b); }
  static TARSEL_POW_INLINE V xor3(V a, V b, V c) {
    return _mm512_ternarylogic_epi64(a, b, c, ternlog_xor3);
  }
  static TARSEL_POW_INLINE V chi(V a, V b, V c) {
    return _mm512_ternarylogic_epi64(a, b, c, ternlog_chi);
  }
  template <int n>
  static TARSEL_POW_INLINE V rotl(V x) {
    if constexpr (n == 0) {
      return x;
    } else {
      // The rotate count must be a compile-time constant, which is why n is a template parameter.
      return _mm512_rol_epi64(x, n);
    }
  }
  static TARSEL_POW_INLINE V bswap(V x) {
    // Indices count within each 128-bit block, so the same pair of words serves all four. The
    // lowest byte of 0x0001020304050607 is 07, so byte 0 of a lane takes byte 7, and the other
    // word does the same for bytes 8 to 15.
    const V order = _mm512_set_epi64(
        0x08090A0B0C0D0E0FLL, 0x0001020304050607LL, 0x08090A0B0C0D0E0FLL, 0x0001020304050607LL,
        0x08090A0B0C0D0E0FLL, 0x0001020304050607LL, 0x08090A0B0C0D0E0FLL, 0x0001020304050607LL);
    return _mm512_shuffle_epi8(x, order);
  }
  static TARSEL_POW_INLINE V shl32(V x) { return _mm512_slli_epi64(x, 32); }
  static TARSEL_POW_INLINE V shr32(V x) { return _mm512_srli_epi64(x, 32); }
  static TARSEL_POW_INLINE V bor(V a, V b) { return _mm512_or_si512(a, b); }
  static TARSEL_POW_INLINE unsigned not_above(V x, V y) {
    // The comparison is unsigned already, so no sign bits need flipping, and it yields one bit per
    // lane with lane 0 in bit 0.
    return static_cast<unsigned>(_mm512_cmple_epu64_mask(x, y));
  }
  static TARSEL_POW_INLINE void store(std::uint64_t* out, V x) { _mm512_storeu_si512(out, x); }
};

// The same operations on four lanes. The rotate, ternary-logic and mask-compare instructions at
// this width need AVX-512VL on top of the base set.
struct Avx512VlOps {
  using V = __m256i;
  static constexpr unsigned width = 4;
  static constexpr bool complemented = false;

  static TARSEL_POW_INLINE V splat(std::uint64_t x) {
    return _mm256_set1_epi64x(static_cast<long long>(x));
  }
  static TARSEL_POW_INLINE V nonces(std::uint64_t first) {
    // Here the lowest lane comes first, so the ascending list gives lane i the value first + i,
    // wrapping modulo 2^64.
    return _mm256_add_epi64(splat(first), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  static TARSEL_POW_INLINE V bxor(V a, V b) { return _mm256_xor_si256(a, b); }
  static TARSEL_POW_INLINE V xor3(V a, V b, V c) {
    return _mm256_ternarylogic_epi64(a, b, c, ternlog_xor3);
  }
  static TARSEL_POW_INLINE V chi(V a, V b, V c) {
    return _mm256_ternarylogic_epi64(a, b, c, ternlog_chi);
  }
  template <int n>
  static TARSEL_POW_INLINE V rotl(V x) {
    if constexpr (n == 0) {
      return x;
    } else {
      return _mm256_rol_epi64(x, n);
    }
  }
  static TARSEL_POW_INLINE V bswap(V x) {
    // Listed lowest lane first, the reverse of the 512-bit table, yet each lane still has its
    // eight bytes reversed.
    const V order = _mm256_setr_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL,
                                       0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    return _mm256_shuffle_epi8(x, order);
  }
  static TARSEL_POW_INLINE V shl32(V x) { return _mm256_slli_epi64(x, 32); }
  static TARSEL_POW_INLINE V shr32(V x) { return _mm256_srli_epi64(x, 32); }
  static TARSEL_POW_INLINE V bor(V a, V b) { return _mm256_or_si256(a, b); }
  static TARSEL_POW_INLINE unsigned not_above(V x, V y) {
    // Only the low four mask bits can be set, so no masking is needed before scan reads them.
    return static_cast<unsigned>(_mm256_cmple_epu64_mask(x, y));
  }
  static TARSEL_POW_INLINE void store(std::uint64_t* out, V x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), x);
  }
};

}  // namespace

std::uint64_t scan_avx512(const PreparedPowJob& job, std::uint64_t first_nonce,
                          std::uint64_t count) noexcept {
  // With count = 10 the second pass still computes eight nonces, but scan keeps only mask bits 0
  // and 1, so a hit beyond the range is never returned.
  return scan<Avx512Ops>(job, first_nonce, count);
}

void digests_avx512(const PreparedPowJob& job, std::uint64_t first_nonce,
                    std::span<Digest> out) noexcept {
  // Surplus lanes of the last pass are computed and discarded, so out may have any length.
  digests<Avx512Ops>(job, first_nonce, out);
}

std::uint64_t scan_avx512vl(const PreparedPowJob& job, std::uint64_t first_nonce,
                            std::uint64_t count) noexcept {
  // Gives the same result as the eight-lane scan for the same arguments, since both return the
  // lowest solving offset or count.
  return scan<Avx512VlOps>(job, first_nonce, count);
}

void digests_avx512vl(const PreparedPowJob& job, std::uint64_t first_nonce,
                      std::span<Digest> out) noexcept {
  // Advances four nonces per pass, so out[i] holds the digest of first_nonce + i whichever width
  // is used.
  digests<Avx512VlOps>(job, first_nonce, out);
}

}  // namespace tarsel::pow::simd
