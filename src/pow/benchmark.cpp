/*
 * Measures hash throughput by letting worker threads hash a fixed job for a clamped time and
 * dividing their summed count by the elapsed seconds. measure_benchmark starts the workers through
 * the spawner, sleeps, raises a shared stop flag and joins; only then does it read the shared
 * total, because a worker adds its count once, on its way out. Flag and total are shared through
 * shared_ptr, while the job is copied into each worker's closure. Refused spawns and standard
 * exceptions come back as error texts.
 */
#include "pow/benchmark.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "pow/miner.h"

namespace tarsel::pow {

namespace {

// The benchmark's threads, stopped and joined on every way out of measure_benchmark.
class BenchThreads {
 public:
  explicit BenchThreads(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  BenchThreads(const BenchThreads&) = delete;
  BenchThreads& operator=(const BenchThreads&) = delete;
  // Also runs after an explicit stop_and_join, so join is then called a second time on the same
  // threads.
  ~BenchThreads() { stop_and_join(); }

  std::vector<OsThread>& threads() noexcept { return threads_; }
  void stop_and_join() noexcept {
    stop_->store(true, std::memory_order_release);
    for (OsThread& thread : threads_) thread.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<OsThread> threads_;
};

}  // namespace

double clamp_benchmark_seconds(double seconds) noexcept {
  if (!(seconds >= 1.0)) return 1.0;  // also NaN
  return std::min(seconds, 30.0);
}

PreparedPowJob benchmark_job() noexcept {
  Bytes32 challenge{};
  challenge.fill(0x07);
  Address address{};
  address.fill(0x09);
  return prepare_pow_job(challenge, address, Bytes32{});
}

void bench_worker(const std::shared_ptr<std::atomic<bool>>& stop,
                  const std::shared_ptr<std::atomic<std::uint64_t>>& total, std::uint64_t index,
                  const PreparedPowJob& block) noexcept {
  const NonceSearchVariant& search = chosen_nonce_search();
  std::uint64_t count = 0;
  // Gives each index its own range of 2^48 nonces: index 1 starts at 281474976710656. From index
  // 65536 on the shift wraps and ranges repeat, which leaves the count unaffected.
  std::uint64_t nonce = index << 48;
  while (!stop->load(std::memory_order_acquire)) {
    // No digest is below the all-zero target, so every scan runs the whole block.
    static_cast<void>(search.scan(block, nonce, bench_block_hashes));
    nonce += bench_block_hashes;
    count += bench_block_hashes;
  }
  // Relaxed order is enough: the add is atomic, and the total is read only after this thread has
  // been joined.
  total->fetch_add(count, std::memory_order_relaxed);
}

Result<BenchmarkMeasurement> measure_benchmark(std::size_t threads, double seconds,
                                               const ThreadSpawner& spawner) {
  try {
    const double duration = clamp_benchmark_seconds(seconds);
    const std::size_t n = std::max<std::size_t>(threads, 1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
    const PreparedPowJob block = benchmark_job();

    BenchThreads running(stop);
    // No upper bound on threads: a count the system cannot serve ends in a refused spawn (and
    // its text), not in one huge up-front allocation.
    running.threads().reserve(std::min<std::size_t>(n, 1'024));
    for (std::size_t i = 0; i < n; ++i) {
      OsThread thread;
      const int rc = spawner.spawn(
          default_stack_size,
          [stop, total, i, block] { bench_worker(stop, total, static_cast<std::uint64_t>(i), block); },
          thread);
      if (rc != 0) {
        running.stop_and_join();
        return error_text("failed to spawn thread: " + system_error_text(rc));
      }
      running.threads().push_back(std::move(thread));
    }

    const Instant t0 = MonotonicClock::now();
    // sleep_for resumes after a signal for the remaining time.
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::llround(duration * 1e9)));
    running.stop_and_join();
    const std::uint64_t hashes = total->load(std::memory_order_relaxed);
    // Taken after the joins because blocks finished after the stop flag was raised are in the
    // count, so their time must be in the divisor too.
    const Instant t1 = MonotonicClock::now();

    BenchmarkMeasurement measured;
    measured.total = hashes;
    measured.elapsed = seconds_between(t0, t1);
    measured.threads = n;
    return measured;
  } catch (const std::exception& fault) {
    return error_text(std::string("internal error: ") + fault.what());
  }
}

Result<double> run_benchmark(std::size_t threads, double seconds, const ThreadSpawner& spawner) {
  auto measured = measure_benchmark(threads, seconds, spawner);
  if (!measured) return error_text(measured.error());
  // The clamp keeps the sleep at one second or more, so the divisor is not zero; 8,192,000 hashes
  // in 2.0 seconds give 4,096,000 per second.
  return static_cast<double>(measured.value().total) / measured.value().elapsed;
}

Result<double> run_benchmark(std::size_t threads, double seconds) {
  return run_benchmark(threads, seconds, *system_thread_spawner());
}

}  // namespace tarsel::pow
