// The proof-of-work inner loop behind one narrow interface: a job is prepared once, then a
// variant scans runs of consecutive nonces and reports the first one whose digest is below the
// target. Variants differ only in speed; each gives exactly the portable variant's answers.
// A prepared job is immutable and may be scanned from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pow/keccak.h"

namespace tarsel::pow {

struct PreparedPowJob {
  PowJobLanes job;
  Bytes32 target{};
};

[[nodiscard]] PreparedPowJob prepare_pow_job(const Bytes32& challenge, const Address& address,
                                             const Bytes32& target) noexcept;

// Scans nonces first_nonce, first_nonce + 1, … (wrapping from 2^64 − 1 to 0), count of them.
// Returns the offset j < count of the first nonce whose digest solves the job, or count.
using NonceScanFn = std::uint64_t (*)(const PreparedPowJob& job, std::uint64_t first_nonce,
                                      std::uint64_t count) noexcept;

struct NonceSearchVariant {
  std::string_view name;  // "scalar", "avx2", …: also the benchmark row name after "pow/"
  NonceScanFn scan;
};

// The variant in use: the fastest one this processor and operating system can run, chosen once.
[[nodiscard]] const NonceSearchVariant& chosen_nonce_search() noexcept;

// Every variant this processor can run, portable one first.
[[nodiscard]] std::span<const NonceSearchVariant* const> runnable_nonce_searches() noexcept;

// Test and benchmark hook: makes the named runnable variant the chosen one. Returns false (and
// changes nothing) when no runnable variant has that name.
bool force_nonce_search(std::string_view name) noexcept;

}  // namespace tarsel::pow
