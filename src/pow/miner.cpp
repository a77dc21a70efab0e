#include "pow/miner.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <unistd.h>

#include "pow/codecs.h"

namespace tarsel::pow {

namespace {

constexpr std::uint64_t min_intensity = 1;
constexpr std::uint64_t max_intensity = 100;
constexpr auto idle_pause = std::chrono::milliseconds(40);
// Workers look for a newer job every this many hashes, counted from the batch start.
constexpr std::uint64_t job_check_interval = 1'024;
// First nonces of consecutive workers lie this far apart, so that fewer than 65,536 workers
// never hash the same nonce range.
constexpr std::uint64_t worker_nonce_spacing = std::uint64_t{1} << 48;

std::uint64_t limit_intensity(std::uint64_t intensity) noexcept {
  return std::clamp(intensity, min_intensity, max_intensity);
}

std::uint64_t limit_batch(std::uint64_t batch) noexcept {
  return std::clamp(batch, Miner::min_batch, Miner::max_batch);
}

std::size_t limit_threads(std::size_t threads) noexcept {
  return std::clamp<std::size_t>(threads, 1, Miner::max_threads);
}

// The text of the fault being handled; only called inside a catch block.
std::string current_fault_text() {
  try {
    throw;
  } catch (const std::exception& fault) {
    return std::string("internal error: ") + fault.what();
  } catch (...) {
    return "internal error: unknown fault";
  }
}

// Wall clock in nanoseconds since 1970 (0 before it) XOR the process id shifted left by 32.
std::uint64_t mining_seed() noexcept {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::uint64_t wall = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  const auto pid = static_cast<std::uint64_t>(static_cast<std::uint32_t>(getpid()));
  return splitmix64(wall ^ (pid << 32));
}

void pause_for(double seconds) {
  std::this_thread::sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

}  // namespace

double seconds_between(Instant earlier, Instant later) noexcept {
  if (later < earlier) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

Miner::Miner(CreateTag, std::shared_ptr<const ThreadSpawner> spawner)
    : rate_window_("rate_window", RateWindow{MonotonicClock::now(), 0, {}}),
      started_at_("started_at"),
      current_job_("current_job"),
      counters_("counters"),
      found_("found"),
      workers_("workers"),
      spawner_(spawner ? std::move(spawner) : system_thread_spawner()) {}

std::shared_ptr<Miner> Miner::create() { return create(system_thread_spawner()); }

std::shared_ptr<Miner> Miner::create(std::shared_ptr<const ThreadSpawner> spawner) {
  return std::make_shared<Miner>(CreateTag{}, std::move(spawner));
}

Result<std::uint64_t> Miner::set_job(std::string_view challenge, std::string_view address,
                                     std::string_view target) {
  // Parsing comes before the write side, so a bad or slow text never holds up the workers.
  auto challenge_bytes = parse_hex_fixed<32>(challenge);
  if (!challenge_bytes) return error_text(challenge_bytes.error());
  auto address_bytes = parse_hex_fixed<20>(address);
  if (!address_bytes) return error_text(address_bytes.error());
  auto target_bytes = parse_u256_decimal(target);
  if (!target_bytes) return error_text(target_bytes.error());

  try {
    auto job = current_job_.lock();
    if (!job) return error_text(job.error());
    std::optional<MiningJob>& current = *job.value();
    if (current && current->challenge == challenge_bytes.value() &&
        current->address == address_bytes.value() && current->target == target_bytes.value()) {
      return current->id;
    }
    // job_seq moves only under the write side, so a reader of the stored job sees its id.
    const std::uint64_t id = job_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
    current = MiningJob{challenge_bytes.value(), target_bytes.value(), id, address_bytes.value()};
    return id;
  } catch (...) {
    return error_text(current_fault_text());
  }
}

void Miner::tune(std::uint64_t intensity, std::uint64_t batch) noexcept {
  intensity_.store(limit_intensity(intensity), std::memory_order_relaxed);
  batch_.store(limit_batch(batch), std::memory_order_relaxed);
}

bool Miner::run_is_current(std::uint64_t run) const noexcept {
  // Acquire pairs with the release store of start: a worker that sees the new run's `running`
  // also sees its new run number, so a worker of an earlier run can never be revived by it.
  return running_.load(std::memory_order_acquire) &&
         run_number_.load(std::memory_order_relaxed) == run;
}

// Runs and stops are kept apart by the workers lock and the run number:
// - start sets the new run number and then `running` while holding the workers lock, and
//   stop clears `running` and takes the handles while holding the same lock. So the handles a
//   stop takes are exactly those started before it, and a later start's handles are never
//   among them.
// - a worker goes on only while `running` is set and the run number is still its own: a quick
//   stop/start sets `running` again, but with a new number, so the stopped workers still end
//   and are joined by their stop.
// - the start instant records the run that set it; a stop clears it only when it belongs to
//   the run that stop ended (or an older one), never the next run's.
Status Miner::start(const std::shared_ptr<Miner>& miner, std::size_t threads,
                    std::uint64_t intensity, std::uint64_t batch) {
  miner->tune(intensity, batch);
  if (miner->running_.load(std::memory_order_acquire)) return Done{};
  try {
    return miner->start_run(miner, limit_threads(threads));
  } catch (...) {
    return error_text(current_fault_text());
  }
}

Status Miner::start_run(const std::shared_ptr<Miner>& self, std::size_t n) {
  auto workers = workers_.lock();
  if (!workers) return error_text(workers.error());
  if (running_.load(std::memory_order_relaxed)) return Done{};  // starts never overlap; cheap guard
  (*workers.value()).reserve(workers.value()->size() + n);

  const std::uint64_t run = run_number_.load(std::memory_order_relaxed) + 1;
  run_number_.store(run, std::memory_order_relaxed);
  running_.store(true, std::memory_order_release);

  // Until the run is complete, any way out of this function (refused thread, damaged lock,
  // exception) clears `running` and joins every worker this call started.
  struct StartedWorkers {
    Miner& miner;
    std::vector<OsThread> threads;
    bool committed = false;
    ~StartedWorkers() {
      if (committed) return;
      miner.running_.store(false, std::memory_order_release);
      for (OsThread& thread : threads) thread.join();
    }
  } started{*this, {}, false};
  started.threads.reserve(n);

  std::vector<Counter> new_counters;
  new_counters.reserve(n);
  const std::uint64_t seed = mining_seed();
  for (std::size_t i = 0; i < n; ++i) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    WorkerStart params{self, counter, seed + static_cast<std::uint64_t>(i) * worker_nonce_spacing, run};
    OsThread thread;
    const int rc = spawner_->spawn(
        mining_worker_stack_size,
        [params = std::move(params)]() mutable { mine_worker(std::move(params)); }, thread);
    if (rc != 0) {
      return error_text("internal error: failed to spawn a mining worker: " + system_error_text(rc));
    }
    started.threads.push_back(std::move(thread));
    new_counters.push_back(std::move(counter));
  }

  {
    auto counters = counters_.lock();
    if (!counters) return error_text(counters.error());
    counters.value()->swap(new_counters);
  }
  {
    RateWindow fresh{now(), 0, std::vector<std::uint64_t>(n, 0)};
    auto window = rate_window_.lock();
    if (!window) return error_text(window.error());
    *window.value() = std::move(fresh);
  }
  {
    const Instant started_now = now();
    auto at = started_at_.lock();
    if (!at) return error_text(at.error());
    *at.value() = StartInstant{started_now, run};
  }
  for (OsThread& thread : started.threads) workers.value()->push_back(std::move(thread));
  started.committed = true;
  return Done{};
}

Status Miner::stop(const std::shared_ptr<Miner>& miner) {
  try {
    std::vector<OsThread> taken;
    std::uint64_t stopped_run = 0;
    {
      auto workers = miner->workers_.lock();
      if (!workers) {
        // Without the handles nothing can be joined; cleared `running` still ends the workers.
        miner->running_.store(false, std::memory_order_release);
        return error_text(workers.error());
      }
      miner->running_.store(false, std::memory_order_release);
      stopped_run = miner->run_number_.load(std::memory_order_relaxed);
      taken.swap(*workers.value());
    }
    for (OsThread& thread : taken) thread.join();

    auto at = miner->started_at_.lock();
    if (!at) return error_text(at.error());
    if (at.value()->run <= stopped_run) at.value()->at.reset();
    return Done{};
  } catch (...) {
    return error_text(current_fault_text());
  }
}

void Miner::mine_worker(WorkerStart start) {
  Miner& miner = *start.miner;
  std::atomic<std::uint64_t>& counter = *start.counter;
  std::uint64_t nonce = start.first_nonce;
  std::optional<MiningJob> held;
  PreparedPowJob prepared{};
  try {
    while (miner.run_is_current(start.run)) {
      if (!held || miner.job_seq_.load(std::memory_order_relaxed) != held->id) {
        auto job = miner.current_job_.lock_shared();
        if (!job) return;  // damaged: this worker ends, the others go on
        held = *job.value();
        if (held) prepared = prepare_pow_job(held->challenge, held->address, held->target);
      }
      if (!held || miner.solved_job_.load(std::memory_order_relaxed) == held->id) {
        std::this_thread::sleep_for(idle_pause);
        continue;
      }

      const std::uint64_t n = miner.batch_.load(std::memory_order_relaxed);
      const Instant t0 = miner.now();
      if (!miner.mine_batch(*held, prepared, n, nonce, counter)) return;

      const std::uint64_t p = miner.intensity_.load(std::memory_order_relaxed);
      if (p < max_intensity) {
        const double busy = seconds_between(t0, miner.now());
        const double pause = static_cast<double>(max_intensity - p) / static_cast<double>(p) * busy;
        if (pause > 0.0) pause_for(pause);
      }
    }
  } catch (...) {
    // An internal fault ends this worker only; a guard it held has marked its lock.
  }
}

bool Miner::mine_batch(const MiningJob& job, const PreparedPowJob& prepared, std::uint64_t n,
                       std::uint64_t& nonce, std::atomic<std::uint64_t>& counter) {
  const NonceSearchVariant& search = chosen_nonce_search();
  std::uint64_t done = 0;  // hashes of this batch so far
  for (;;) {
    // Scan up to the next multiple of the job-check interval (or the batch end), so that the
    // job check and the batch end fall exactly where a hash-by-hash loop would put them.
    const std::uint64_t chunk_end = std::min(n, (done / job_check_interval + 1) * job_check_interval);
    const std::uint64_t count = chunk_end - done;
    const std::uint64_t hit = search.scan(prepared, nonce, count);
    if (hit < count) {
      const std::uint64_t solving = nonce + hit;
      if (solved_job_.exchange(job.id, std::memory_order_relaxed) != job.id) {
        const Digest digest = pow_digest(job.challenge, job.address, solving);
        auto found = found_.lock();
        if (!found) return false;  // the solution is lost with this worker; its count stays
        found.value()->push_back(FoundSolution{u64_decimal_text(solving), to_hex_prefixed(digest), job.id});
      }
      nonce = solving + 1;
      counter.fetch_add(done + hit + 1, std::memory_order_relaxed);
      return true;
    }
    nonce += count;
    done = chunk_end;
    if (done % job_check_interval == 0 && job_seq_.load(std::memory_order_relaxed) != job.id) {
      counter.fetch_add(done, std::memory_order_relaxed);
      return true;
    }
    if (done == n) {
      counter.fetch_add(n, std::memory_order_relaxed);
      return true;
    }
  }
}

Result<MinerStats> Miner::stats() {
  try {
    MinerStats record;
    auto counters = counters_.lock();
    if (!counters) return error_text(counters.error());
    std::vector<std::uint64_t> readings;
    readings.reserve(counters.value()->size());
    std::uint64_t total = 0;
    for (const Counter& c : *counters.value()) {
      readings.push_back(c->load(std::memory_order_relaxed));
      total += readings.back();
    }
    const std::size_t n = readings.size();

    auto window = rate_window_.lock();
    if (!window) return error_text(window.error());
    RateWindow& sample = *window.value();
    const double dt = std::max(seconds_between(sample.last_sample_at, now()), 0.001);
    const std::uint64_t delta = total >= sample.last_total ? total - sample.last_total : 0;
    record.per_thread.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t prev = i < sample.last_per_thread.size() ? sample.last_per_thread[i] : 0;
      const std::uint64_t diff = readings[i] >= prev ? readings[i] - prev : 0;
      record.per_thread[i] = static_cast<double>(diff) / dt;
    }
    if (dt > 0.5) {
      std::vector<std::uint64_t> kept = readings;
      sample.last_sample_at = now();
      sample.last_total = total;
      sample.last_per_thread = std::move(kept);
    }

    record.hashes = total;
    record.job = job_seq_.load(std::memory_order_relaxed);
    record.running = running_.load(std::memory_order_relaxed);
    record.threads = n;
    if (solved_job_.load(std::memory_order_relaxed) == record.job) {
      record.waiting = true;
    } else {
      auto job = current_job_.lock_shared();
      if (!job) return error_text(job.error());
      record.waiting = !job.value()->has_value();
    }

    auto at = started_at_.lock();
    if (!at) return error_text(at.error());
    if (const std::optional<Instant>& since = at.value()->at; since) {
      const Instant reading = now();
      record.uptime = reading < *since ? 0
                                       : static_cast<std::uint64_t>(
                                             std::chrono::duration_cast<std::chrono::seconds>(
                                                 reading - *since)
                                                 .count());
    }

    // Taken last: a reading that fails on an earlier lock leaves every solution in place.
    auto found = found_.lock();
    if (!found) return error_text(found.error());
    record.found.swap(*found.value());

    record.hashrate = static_cast<double>(delta) / dt;
    return record;
  } catch (...) {
    return error_text(current_fault_text());
  }
}

void Miner::damage_lock_for_testing(MinerLock which) {
  switch (which) {
    case MinerLock::rate_window: rate_window_.damage_for_testing(); break;
    case MinerLock::started_at: started_at_.damage_for_testing(); break;
    case MinerLock::current_job: current_job_.damage_for_testing(); break;
    case MinerLock::counters: counters_.damage_for_testing(); break;
    case MinerLock::found: found_.damage_for_testing(); break;
    case MinerLock::workers: workers_.damage_for_testing(); break;
  }
}

std::string damaged_lock_text(std::string_view lock_name) {
  return "internal error: the engine's " + std::string(lock_name) +
         " lock was damaged by an earlier fault";
}

}  // namespace tarsel::pow
