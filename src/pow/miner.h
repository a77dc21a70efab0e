// The engine record: the one shared state of mining (current job, workers, counters, found
// solutions, rate window) and the operations on it. Created once at start-up behind a shared
// handle; commands, workers and a pending stop all hold handles to it.
//
// Threading: set_job, start, tune and stats run on the host's main thread; stop runs on a
// blocking-pool thread; the workers run on threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pow/keccak.h"
#include "pow/marked_lock.h"
#include "pow/nonce_search.h"
#include "pow/os_thread.h"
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

// Every instant of the engine comes from this one monotonic clock.
using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

// Whole seconds plus nanoseconds from `earlier` to `later`; 0 when `later` reads earlier. The
// one way the engine turns two instants into seconds (throttle, statistics, benchmark).
[[nodiscard]] double seconds_between(Instant earlier, Instant later) noexcept;

// The hash-rate sample that the statistics measure against.
struct RateWindow {
  Instant last_sample_at{};
  std::uint64_t last_total = 0;
  std::vector<std::uint64_t> last_per_thread;
};

// The SplitMix64 output function: scrambles the wall-clock seed of the workers' first nonces.
[[nodiscard]] constexpr std::uint64_t splitmix64(std::uint64_t x) noexcept {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The six locks of the record, for the test hook that damages one.
enum class MinerLock { rate_window, started_at, current_job, counters, found, workers };

class Miner {
 public:
  // Limits applied to command values by start and tune.
  static constexpr std::size_t max_threads = 256;
  static constexpr std::uint64_t min_batch = 1'000;
  static constexpr std::uint64_t max_batch = 5'000'000;

  [[nodiscard]] static std::shared_ptr<Miner> create();
  // As create(), with every worker thread started through `spawner`.
  [[nodiscard]] static std::shared_ptr<Miner> create(std::shared_ptr<const ThreadSpawner> spawner);

  // Installs a job from the page's texts; the id of the new job, the id of the current job
  // when the values are the same, or the first failing text (challenge, address, target).
  [[nodiscard]] Result<std::uint64_t> set_job(std::string_view challenge, std::string_view address,
                                              std::string_view target);
  // Stores the limited intensity and batch, then (unless a run is going on) starts 1..256
  // workers. An internal error text when a thread is refused or a lock is damaged; such a
  // start leaves none of its workers running.
  [[nodiscard]] static Status start(const std::shared_ptr<Miner>& miner, std::size_t threads,
                                    std::uint64_t intensity, std::uint64_t batch);
  // Stores the limited intensity and batch, running or not.
  void tune(std::uint64_t intensity, std::uint64_t batch) noexcept;
  // Ends the run and returns when every worker it took has been joined (up to one batch and
  // one pause); a start that comes meanwhile begins a run this stop never touches.
  [[nodiscard]] static Status stop(const std::shared_ptr<Miner>& miner);
  // One reading; renews the rate window when its sample is older than 0.5 s and hands out
  // every solution recorded since the previous reading, exactly once.
  [[nodiscard]] Result<MinerStats> stats();

  [[nodiscard]] const std::shared_ptr<const ThreadSpawner>& thread_spawner() const noexcept {
    return spawner_;
  }

  // Test hook: ends a simulated operation on that lock through an internal fault, so that the
  // lock is damaged exactly as a real fault would leave it.
  void damage_lock_for_testing(MinerLock which);

  // Construction goes through create(); the tag keeps it out of reach while allowing
  // make_shared.
  struct CreateTag {
    explicit CreateTag() = default;
  };
  Miner(CreateTag, std::shared_ptr<const ThreadSpawner> spawner);

 private:
  friend struct MinerTestAccess;

  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

  // The start instant together with the run that set it: a stop clears it only when no newer
  // run has set its own, so a stop still joining never clears the next run's instant.
  struct StartInstant {
    std::optional<Instant> at;
    std::uint64_t run = 0;
  };

  struct WorkerStart {
    std::shared_ptr<Miner> miner;
    Counter counter;
    std::uint64_t first_nonce = 0;
    std::uint64_t run = 0;
  };

  static void mine_worker(WorkerStart start);
  [[nodiscard]] bool run_is_current(std::uint64_t run) const noexcept;
  [[nodiscard]] Instant now() const { return clock_(); }
  [[nodiscard]] Status start_run(const std::shared_ptr<Miner>& self, std::size_t threads);
  // One batch of at most `n` hashes of the held job; false when the worker must end.
  [[nodiscard]] bool mine_batch(const MiningJob& job, const PreparedPowJob& prepared,
                                std::uint64_t n, std::uint64_t& nonce,
                                std::atomic<std::uint64_t>& counter);

  // Lock order (a thread that holds two of these takes them in this order):
  //   start: workers → counters → rate_window → started_at, one at a time under workers;
  //   stats: counters → rate_window → current_job (read side, released at once) → started_at
  //          → found.
  // Every other operation holds at most one lock at a time. Workers never take workers,
  // counters, rate_window or started_at.
  MarkedLock<RateWindow> rate_window_;
  MarkedLock<StartInstant> started_at_;
  MarkedLock<std::optional<MiningJob>, std::shared_mutex> current_job_;
  std::atomic<std::uint64_t> job_seq_{0};
  std::atomic<std::uint64_t> solved_job_{UINT64_MAX};
  MarkedLock<std::vector<Counter>> counters_;
  MarkedLock<std::vector<FoundSolution>> found_;
  std::atomic<std::uint64_t> intensity_{100};
  std::atomic<std::uint64_t> batch_{20'000};
  MarkedLock<std::vector<OsThread>> workers_;
  std::atomic<bool> running_{false};

  // Number of the newest run, changed only under the workers lock before running is set.
  // A worker goes on only while running is set and this still is its own run's number.
  std::atomic<std::uint64_t> run_number_{0};
  std::shared_ptr<const ThreadSpawner> spawner_;
  // The monotonic clock; only tests put another one here, before any worker starts.
  Instant (*clock_)() = &MonotonicClock::now;
};

// Hashes per second of `threads` threads over `seconds` (clamped to 1..30 s) on a fixed input.
[[nodiscard]] Result<double> run_benchmark(std::size_t threads, double seconds);
// As above, with every benchmark thread started through `spawner`.
[[nodiscard]] Result<double> run_benchmark(std::size_t threads, double seconds,
                                           const ThreadSpawner& spawner);

}  // namespace tarsel::pow
