// The engine record: the one shared state of mining (current job, workers, counters, found
// solutions, rate window) and the operations on it. Created once at start-up behind a shared
// handle; commands, workers and a pending stop all hold handles to it.
//
// Threading: set_job, start, tune and stats run on the host's main thread; stop runs on a
// blocking-pool thread; the workers run on threads of their own.
// (Contract header: the implementation fills in the private part.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pow/keccak.h"
#include "pow/result.h"

namespace tarsel::pow {

struct MiningJob {
  Bytes32 challenge{};
  Bytes32 target{};  // unsigned 256-bit, big-endian
  std::uint64_t id = 0;
  Address address{};
};

struct FoundSolution {
  std::string nonce;  // decimal text
  std::string hash;   // "0x" and 64 lower-case hex digits
  std::uint64_t job = 0;
};

struct MinerStats {
  bool running = false;
  std::uint64_t threads = 0;
  std::uint64_t hashes = 0;
  double hashrate = 0.0;
  std::vector<double> per_thread;
  std::uint64_t job = 0;
  bool waiting = true;
  std::uint64_t uptime = 0;
  std::vector<FoundSolution> found;
};

class Miner {
 public:
  [[nodiscard]] static std::shared_ptr<Miner> create();

  [[nodiscard]] Result<std::uint64_t> set_job(std::string_view challenge, std::string_view address,
                                              std::string_view target);
  [[nodiscard]] static Status start(const std::shared_ptr<Miner>& miner, std::size_t threads,
                                    std::uint64_t intensity, std::uint64_t batch);
  void tune(std::uint64_t intensity, std::uint64_t batch) noexcept;
  [[nodiscard]] static Status stop(const std::shared_ptr<Miner>& miner);
  [[nodiscard]] Result<MinerStats> stats();
};

// Hashes per second of `threads` threads over `seconds` (clamped to 1..30 s) on a fixed input.
[[nodiscard]] Result<double> run_benchmark(std::size_t threads, double seconds);

}  // namespace tarsel::pow
