// The proof-of-work inner loop behind one narrow interface: a job is prepared once, then a
// variant scans runs of consecutive nonces and reports the first one whose digest is below the
// target. Variants differ only in speed; each gives exactly the portable variant's answers.
// A prepared job is immutable and may be scanned from any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "pow/keccak.h"

namespace tarsel::pow {

// The parts of the first round that depend only on the job. Of the 17 absorbed lanes only 9 and
// 10 change from nonce to nonce, so three of the five column parities, one θ mix value and the
// whole of column 2 after θ and ρ are the same for every nonce of a job.
struct PowFirstRound {
  std::uint64_t c0_job = 0;                // C0 = c0_job ^ lane10
  std::uint64_t c2 = 0;                    // C2 (constant)
  std::uint64_t c3 = 0;                    // C3 (constant)
  std::uint64_t d0_job = 0;                // D0 = d0_job ^ lane9
  std::uint64_t d1_job = 0;                // D1 = d1_job ^ lane10
  std::array<std::uint64_t, 5> column2{};  // lanes 2, 7, 12, 17, 22 after θ and ρ
};

struct PreparedPowJob {
  PowJobLanes job;
  Bytes32 target{};
  std::uint64_t target_prefix = 0;  // target bytes 0..7 read big-endian
  PowFirstRound first_round;
};

[[nodiscard]] PreparedPowJob prepare_pow_job(const Bytes32& challenge, const Address& address,
                                             const Bytes32& target) noexcept;

// Scans nonces first_nonce, first_nonce + 1, … (wrapping from 2^64 − 1 to 0), count of them.
// Returns the offset j < count of the first nonce whose digest solves the job, or count.
using NonceScanFn = std::uint64_t (*)(const PreparedPowJob& job, std::uint64_t first_nonce,
                                      std::uint64_t count) noexcept;

// Writes the full digests of nonces first_nonce, first_nonce + 1, … into out (one per element).
// Not used by mining; it lets tests compare a variant's whole permutation with the reference.
using NonceDigestsFn = void (*)(const PreparedPowJob& job, std::uint64_t first_nonce,
                                std::span<Digest> out) noexcept;

struct NonceSearchVariant {
  std::string_view name;  // "scalar", "avx2", …: also the benchmark row name after "pow/"
  NonceScanFn scan;
  NonceDigestsFn digests;
};

// The variant in use: the fastest one this processor and operating system can run, chosen once.
[[nodiscard]] const NonceSearchVariant& chosen_nonce_search() noexcept;

// Every variant this processor can run, portable one first.
[[nodiscard]] std::span<const NonceSearchVariant* const> runnable_nonce_searches() noexcept;

// Test and benchmark hook: makes the named runnable variant the chosen one. Returns false (and
// changes nothing) when no runnable variant has that name.
bool force_nonce_search(std::string_view name) noexcept;

}  // namespace tarsel::pow
