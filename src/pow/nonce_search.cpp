#include "pow/nonce_search.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "pow/simd/variants.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tarsel::pow {

PreparedPowJob prepare_pow_job(const Bytes32& challenge, const Address& address,
                               const Bytes32& target) noexcept {
  PreparedPowJob prepared{pow_job_lanes(challenge, address), target, 0, {}};
  std::uint64_t prefix = 0;
  std::memcpy(&prefix, target.data(), sizeof prefix);
  if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
  prepared.target_prefix = prefix;

  // Column parities of the absorbed block: lanes 7, 8 and 11 to 15 are zero, lane 16 holds the
  // last pad bit, and lanes 9 and 10 (columns 4 and 0) carry the nonce.
  const auto& j = prepared.job.lanes;
  const std::uint64_t c1 = j[1] ^ j[6] ^ pow_lane16;
  const std::uint64_t c2 = j[2];
  const std::uint64_t c3 = j[3];
  const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
  PowFirstRound& first = prepared.first_round;
  first.c0_job = j[0] ^ j[5];
  first.c2 = c2;
  first.c3 = c3;
  first.d0_job = j[4] ^ std::rotl(c1, 1);
  first.d1_job = first.c0_job ^ std::rotl(c2, 1);
  // ρ offsets of lanes 2, 7, 12, 17 and 22; of these only lane 2 is non-zero before θ.
  first.column2 = {std::rotl(j[2] ^ d2, 62), std::rotl(d2, 6), std::rotl(d2, 43), std::rotl(d2, 15),
                   std::rotl(d2, 61)};
  return prepared;
}

namespace {

struct CpuFeatures {
  bool avx2 = false;    // AVX2, BMI1, BMI2, with the YMM state saved by the OS
  bool avx512 = false;  // AVX-512 F, BW and VL, with the opmask and ZMM state saved by the OS
};

CpuFeatures detect_cpu_features() noexcept {
  CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  const bool osxsave = (ecx & (1U << 27)) != 0;
  const bool avx = (ecx & (1U << 28)) != 0;
  if (!osxsave || !avx) return features;
  // XGETBV(0): which register states the operating system saves on a context switch.
  unsigned xcr0_low = 0;
  unsigned xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  const bool ymm_saved = (xcr0_low & 0x6U) == 0x6U;    // SSE and AVX state
  const bool zmm_saved = (xcr0_low & 0xE6U) == 0xE6U;  // plus opmask, ZMM_Hi256, Hi16_ZMM
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return features;
  const bool bmi1 = (ebx & (1U << 3)) != 0;
  const bool avx2 = (ebx & (1U << 5)) != 0;
  const bool bmi2 = (ebx & (1U << 8)) != 0;
  const bool avx512f = (ebx & (1U << 16)) != 0;
  const bool avx512bw = (ebx & (1U << 30)) != 0;
  const bool avx512vl = (ebx & (1U << 31)) != 0;
  features.avx2 = ymm_saved && avx2 && bmi1 && bmi2;
  features.avx512 = features.avx2 && zmm_saved && avx512f && avx512bw && avx512vl;
#endif
  return features;
}

constexpr NonceSearchVariant scalar_variant{"scalar", &simd::scan_scalar, &simd::digests_scalar};
constexpr NonceSearchVariant avx2_variant{"avx2", &simd::scan_avx2, &simd::digests_avx2};
constexpr NonceSearchVariant avx512_variant{"avx512", &simd::scan_avx512, &simd::digests_avx512};
constexpr NonceSearchVariant avx512vl_variant{"avx512vl", &simd::scan_avx512vl,
                                              &simd::digests_avx512vl};

struct RunnableList {
  std::array<const NonceSearchVariant*, 4> variants{};
  std::size_t size = 0;
  const NonceSearchVariant* fastest = &scalar_variant;
};

// Portable first, then by width; the last one added is the fastest on the processors measured
// (on Zen 4 the 512-bit form beats the 256-bit AVX-512 one by a few per cent).
RunnableList find_runnable() noexcept {
  const CpuFeatures features = detect_cpu_features();
  RunnableList list;
  auto add = [&list](const NonceSearchVariant& v) {
    list.variants[list.size++] = &v;
    list.fastest = &v;
  };
  add(scalar_variant);
  if (features.avx2) add(avx2_variant);
  if (features.avx512) {
    add(avx512vl_variant);
    add(avx512_variant);
  }
  return list;
}

const RunnableList& runnable() noexcept {
  static const RunnableList list = find_runnable();
  return list;
}

std::atomic<const NonceSearchVariant*>& chosen() noexcept {
  static std::atomic<const NonceSearchVariant*> variant{runnable().fastest};
  return variant;
}

}  // namespace

const NonceSearchVariant& chosen_nonce_search() noexcept {
  return *chosen().load(std::memory_order_acquire);
}

std::span<const NonceSearchVariant* const> runnable_nonce_searches() noexcept {
  const RunnableList& list = runnable();
  return {list.variants.data(), list.size};
}

bool force_nonce_search(std::string_view name) noexcept {
  for (const NonceSearchVariant* v : runnable_nonce_searches()) {
    if (v->name == name) {
      chosen().store(v, std::memory_order_release);
      return true;
    }
  }
  return false;
}

}  // namespace tarsel::pow
