// Test-only view into the engine record and helpers shared by the engine suites: reads of the
// private fields (each under its own lock, like the engine), a settable clock, and thread
// spawners that count live threads or refuse a thread.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pow/miner.h"
#include "pow/os_thread.h"

namespace tarsel::pow {

struct MinerTestAccess {
  static std::optional<MiningJob> current_job(Miner& m) {
    auto job = m.current_job_.lock_shared();
    return job.ok() ? *job.value() : std::nullopt;
  }
  static std::uint64_t job_seq(const Miner& m) { return m.job_seq_.load(); }
  static std::uint64_t solved_job(const Miner& m) { return m.solved_job_.load(); }
  static void set_solved_job(Miner& m, std::uint64_t id) { m.solved_job_.store(id); }
  static std::uint64_t intensity(const Miner& m) { return m.intensity_.load(); }
  static std::uint64_t batch(const Miner& m) { return m.batch_.load(); }
  static bool running(const Miner& m) { return m.running_.load(); }
  static std::size_t worker_handles(Miner& m) {
    auto w = m.workers_.lock();
    return w.ok() ? w.value()->size() : 0;
  }
  static std::size_t found_count(Miner& m) {
    auto f = m.found_.lock();
    return f.ok() ? f.value()->size() : 0;
  }
  static std::vector<std::uint64_t> counter_values(Miner& m) {
    std::vector<std::uint64_t> values;
    auto c = m.counters_.lock();
    if (c.ok()) {
      for (const auto& counter : *c.value()) values.push_back(counter->load());
    }
    return values;
  }
  // Replaces the counters with fresh ones holding `values`.
  static void set_counters(Miner& m, const std::vector<std::uint64_t>& values) {
    auto c = m.counters_.lock();
    ASSERT_TRUE(c.ok());
    c.value()->clear();
    for (std::uint64_t v : values) c.value()->push_back(std::make_shared<std::atomic<std::uint64_t>>(v));
  }
  static RateWindow rate_window(Miner& m) {
    auto w = m.rate_window_.lock();
    return w.ok() ? *w.value() : RateWindow{};
  }
  static void set_rate_window(Miner& m, RateWindow window) {
    auto w = m.rate_window_.lock();
    ASSERT_TRUE(w.ok());
    *w.value() = std::move(window);
  }
  static std::optional<Instant> started_at(Miner& m) {
    auto s = m.started_at_.lock();
    return s.ok() ? s.value()->at : std::nullopt;
  }
  static void set_started_at(Miner& m, std::optional<Instant> at) {
    auto s = m.started_at_.lock();
    ASSERT_TRUE(s.ok());
    s.value()->at = at;
  }
  static void push_found(Miner& m, FoundSolution solution) {
    auto f = m.found_.lock();
    ASSERT_TRUE(f.ok());
    f.value()->push_back(std::move(solution));
  }
  static void set_clock(Miner& m, Instant (*clock)()) { m.clock_ = clock; }

  // Runs mine_worker on a thread of the caller's, as one worker of the current run would.
  // `running` is set for a run number of its own; stop_worker_run clears it.
  static std::thread run_worker(const std::shared_ptr<Miner>& m,
                                const std::shared_ptr<std::atomic<std::uint64_t>>& counter,
                                std::uint64_t first_nonce) {
    const std::uint64_t run = m->run_number_.load() + 1;
    m->run_number_.store(run);
    m->running_.store(true);
    return std::thread([start = Miner::WorkerStart{m, counter, first_nonce, run}]() mutable {
      Miner::mine_worker(std::move(start));
    });
  }
  static void stop_worker_run(Miner& m) { m.running_.store(false); }
};

// Starts threads through the system, counting how many were started and how many still run.
// From the `fail_after`-th spawn on it refuses with EAGAIN.
class CountingSpawner final : public ThreadSpawner {
 public:
  explicit CountingSpawner(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  void set_fail_after(std::size_t n) { fail_after_.store(n); }

  int spawn(std::size_t stack_size, std::function<void()> body, OsThread& thread) const override {
    if (spawned_.load() >= fail_after_) return EAGAIN;
    live_->fetch_add(1);
    auto live = live_;  // shared: a thread may end after the spawner is gone
    const int rc = system_thread_spawner()->spawn(
        stack_size,
        [body = std::move(body), live]() mutable {
          struct Leave {
            std::shared_ptr<std::atomic<std::size_t>> live;
            ~Leave() { live->fetch_sub(1); }
          } leave{live};
          body();
        },
        thread);
    if (rc != 0) {
      live_->fetch_sub(1);
      return rc;
    }
    spawned_.fetch_add(1);
    stack_sizes_.push(stack_size);
    return 0;
  }

  std::size_t spawned() const { return spawned_.load(); }
  std::size_t live() const { return live_->load(); }
  std::size_t last_stack_size() const { return stack_sizes_.last(); }

 private:
  struct StackSizes {
    mutable std::mutex mutex;
    std::size_t value = 0;
    void push(std::size_t v) {
      std::lock_guard lock(mutex);
      value = v;
    }
    std::size_t last() const {
      std::lock_guard lock(mutex);
      return value;
    }
  };

  std::atomic<std::size_t> fail_after_;
  mutable std::atomic<std::size_t> spawned_{0};
  std::shared_ptr<std::atomic<std::size_t>> live_ = std::make_shared<std::atomic<std::size_t>>(0);
  mutable StackSizes stack_sizes_;
};

// Polls `condition` every millisecond for at most `limit`; true when it came true. The limit
// is only a guard against a hang, far above what any machine needs.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarsel::pow
