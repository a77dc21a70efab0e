// The timed benchmark behind run_benchmark (declared in miner.h): threads of its own hash a
// fixed input for a fixed time. Independent of the engine record; any number of benchmarks may
// run at once. The pieces here are exposed for tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pow/nonce_search.h"
#include "pow/os_thread.h"
#include "pow/result.h"

namespace tarsel::pow {

inline constexpr std::uint64_t bench_block_hashes = 4'096;

// seconds clamped to 1.0 .. 30.0.
[[nodiscard]] double clamp_benchmark_seconds(double seconds) noexcept;

// The fixed job: challenge 32 × 0x07, address 20 × 0x09, the all-zero target no digest meets.
[[nodiscard]] PreparedPowJob benchmark_job() noexcept;

struct BenchmarkMeasurement {
  std::uint64_t total = 0;   // hashes of every thread, whole blocks of 4,096
  double elapsed = 0.0;      // seconds from after the last start to after the last join
  std::size_t threads = 0;   // threads actually run (0 asked means 1)
};

// One benchmark run; run_benchmark returns total / elapsed of it.
[[nodiscard]] Result<BenchmarkMeasurement> measure_benchmark(std::size_t threads, double seconds,
                                                             const ThreadSpawner& spawner);

// The body of benchmark thread `index`: blocks of 4,096 nonces from index × 2^48 until `stop`
// is seen, then one add of its count to `total`.
void bench_worker(const std::shared_ptr<std::atomic<bool>>& stop,
                  const std::shared_ptr<std::atomic<std::uint64_t>>& total, std::uint64_t index,
                  const PreparedPowJob& block) noexcept;

}  // namespace tarsel::pow
