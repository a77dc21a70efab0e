// The AVX2 variant: four nonces per 256-bit register. Compiled with AVX2 and BMI flags only
// (never for the build machine), so the compiler cannot slip in AVX-512 forms.
#include <immintrin.h>

#include "pow/simd/pow_kernel.h"
#include "pow/simd/variants.h"

namespace tarsel::pow::simd {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static constexpr unsigned width = 4;
  static constexpr bool complemented = false;

  static TARSEL_POW_INLINE V splat(std::uint64_t x) {
    return _mm256_set1_epi64x(static_cast<long long>(x));
  }
  static TARSEL_POW_INLINE V nonces(std::uint64_t first) {
    return _mm256_add_epi64(splat(first), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  static TARSEL_POW_INLINE V bxor(V a, V b) { return _mm256_xor_si256(a, b); }
  static TARSEL_POW_INLINE V xor3(V a, V b, V c) { return bxor(bxor(a, b), c); }
  // The and-not intrinsic inverts its first operand, so b must come first.
  static TARSEL_POW_INLINE V chi(V a, V b, V c) { return bxor(a, _mm256_andnot_si256(b, c)); }
  template <int n>
  static TARSEL_POW_INLINE V rotl(V x) {
    if constexpr (n == 0) {
      return x;
    } else if constexpr (n == 8) {  // whole-byte rotations are one byte shuffle
      // Each entry names the source byte for its position: byte 0 takes byte 7 and byte 1 takes
      // byte 0, which moves every byte up by one. The shuffle works within 128-bit halves, hence
      // the repeated indices.
      return _mm256_shuffle_epi8(
          x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3,
                              4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
    } else if constexpr (n == 56) {
      // Rotating left by 56 equals rotating right by 8, so byte 0 takes byte 1 and byte 7 takes
      // byte 0.
      return _mm256_shuffle_epi8(
          x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5,
                              6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    } else if constexpr (n == 1) {
      // Adding x to itself shifts it left by one, and the carry lost from bit 63 returns at bit 0.
      return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63));
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
    }
  }
  static TARSEL_POW_INLINE V bswap(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                            1, 0, 15, 14, 13, 12, 11, 10, 9, 8));
  }
  static TARSEL_POW_INLINE V shl32(V x) { return _mm256_slli_epi64(x, 32); }
  static TARSEL_POW_INLINE V shr32(V x) { return _mm256_srli_epi64(x, 32); }
  static TARSEL_POW_INLINE V bor(V a, V b) { return _mm256_or_si256(a, b); }
  // AVX2 compares only signed: flipping the sign bits turns it into the unsigned order.
  static TARSEL_POW_INLINE unsigned not_above(V x, V y) {
    const V sign = splat(std::uint64_t{1} << 63);
    // For x = 2^63 and y = 1 the flipped values are 0 and a negative number, so x correctly
    // compares as above.
    const V above = _mm256_cmpgt_epi64(bxor(x, sign), bxor(y, sign));
    // The mask takes the top bit of each 64-bit lane. Inverting it also sets bits 4 to 31, which
    // 0xF clears so that scan sees no lanes beyond the fourth. Equal lanes stay set, as scan needs
    // them for the full digest comparison.
    return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(above))) & 0xFU;
  }
  static TARSEL_POW_INLINE void store(std::uint64_t* out, V x) {
    // The unaligned form is required because callers pass plain 64-bit arrays with no 32-byte
    // alignment.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), x);
  }
};

}  // namespace

std::uint64_t scan_avx2(const PreparedPowJob& job, std::uint64_t first_nonce,
                        std::uint64_t count) noexcept {
  // Returns the offset of the first solving nonce from first_nonce, or count when none solves. The
  // processor must support AVX2.
  return scan<Avx2Ops>(job, first_nonce, count);
}

void digests_avx2(const PreparedPowJob& job, std::uint64_t first_nonce,
                  std::span<Digest> out) noexcept {
  // A size that is not a multiple of four is fine: for 10 digests the third pass computes four and
  // writes two.
  digests<Avx2Ops>(job, first_nonce, out);
}

}  // namespace tarsel::pow::simd
