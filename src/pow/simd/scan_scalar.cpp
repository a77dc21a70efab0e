// The portable variant: one nonce at a time, 64-bit lanes in general-purpose registers.
// Compiled for baseline x86-64 without the vectoriser, which would otherwise spread the lanes
// over SSE registers and lose more in moves than it gains.
#include "pow/simd/pow_kernel.h"
#include "pow/simd/variants.h"

namespace tarsel::pow::simd {
namespace {

struct ScalarOps {
  using V = std::uint64_t;
  static constexpr unsigned width = 1;
  static constexpr bool complemented = true;  // baseline x86-64 has no and-not instruction

  static TARSEL_POW_INLINE V splat(std::uint64_t x) { return x; }
  static TARSEL_POW_INLINE V nonces(std::uint64_t first) { return first; }
  static TARSEL_POW_INLINE V bxor(V a, V b) { return a ^ b; }
  static TARSEL_POW_INLINE V xor3(V a, V b, V c) { return a ^ b ^ c; }
  static TARSEL_POW_INLINE V chi(V a, V b, V c) { return a ^ (~b & c); }
  template <int n>
  static TARSEL_POW_INLINE V rotl(V x) {
    if constexpr (n == 0) {
      return x;
    } else {
      return (x << n) | (x >> (64 - n));
    }
  }
  static TARSEL_POW_INLINE V bswap(V x) { return __builtin_bswap64(x); }
  static TARSEL_POW_INLINE V shl32(V x) { return x << 32; }
  static TARSEL_POW_INLINE V shr32(V x) { return x >> 32; }
  static TARSEL_POW_INLINE V bor(V a, V b) { return a | b; }
  static TARSEL_POW_INLINE V band(V a, V b) { return a & b; }
  static TARSEL_POW_INLINE V bnot(V a) { return ~a; }
  static TARSEL_POW_INLINE unsigned not_above(V x, V y) { return x <= y ? 1U : 0U; }
  static TARSEL_POW_INLINE void store(std::uint64_t* out, V x) { out[0] = x; }
};

}  // namespace

std::uint64_t scan_scalar(const PreparedPowJob& job, std::uint64_t first_nonce,
                          std::uint64_t count) noexcept {
  return scan<ScalarOps>(job, first_nonce, count);
}

void digests_scalar(const PreparedPowJob& job, std::uint64_t first_nonce,
                    std::span<Digest> out) noexcept {
  digests<ScalarOps>(job, first_nonce, out);
}

}  // namespace tarsel::pow::simd
