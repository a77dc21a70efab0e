// The instruction-set variants of the nonce search, each defined in its own source file that
// is compiled with that instruction set's flags. Call a variant only after the processor check
// in nonce_search.cpp has found it runnable.
#pragma once

#include <cstdint>
#include <span>

#include "pow/nonce_search.h"

namespace tarsel::pow::simd {

#define TARSEL_POW_DECLARE_VARIANT(name)                                          \
  std::uint64_t scan_##name(const PreparedPowJob& job, std::uint64_t first_nonce, \
                            std::uint64_t count) noexcept;                        \
  void digests_##name(const PreparedPowJob& job, std::uint64_t first_nonce,       \
                      std::span<Digest> out) noexcept

TARSEL_POW_DECLARE_VARIANT(scalar);
TARSEL_POW_DECLARE_VARIANT(avx2);
TARSEL_POW_DECLARE_VARIANT(avx512);
TARSEL_POW_DECLARE_VARIANT(avx512vl);

#undef TARSEL_POW_DECLARE_VARIANT

}  // namespace tarsel::pow::simd
