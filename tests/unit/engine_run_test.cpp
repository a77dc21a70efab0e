// The mining run: limits and tune, the worker's batch rules (checked by counting hashes, never
// by time), solutions handed out exactly once, the stop/start separation under churn, and
// every failure path of start, stop and the workers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_access.h"
#include "pow/codecs.h"
#include "pow/miner.h"

namespace tarsel::pow {
namespace {

using namespace std::chrono_literals;
using Access = MinerTestAccess;

// 2^k as decimal text (computed with Python's integers).
const std::string target_2_246 =
    "113078212145816597093331040047546785012958969400039613319782796882727665664";
const std::string target_2_252 =
    "7237005577332262213973186563042994240829374041602535252466099000494570602496";
const std::string target_2_255 =
    "57896044618658097711785492504343953926634992332820282019728792003956564819968";

const std::string address_text = "0x" + std::string(40, '5');

// Distinct challenges: a fixed prefix and k in the last hex digits.
std::string challenge_text(std::uint64_t k) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex = "0xc0ffee" + std::string(58, '0');
  for (std::size_t i = hex.size() - 1; k != 0; --i, k >>= 4) hex[i] = digits[k & 15];
  return hex;
}

struct JobValues {
  Bytes32 challenge;
  Address address;
  Bytes32 target;
};

JobValues job_values(const std::string& challenge, const std::string& target) {
  return {parse_hex_fixed<32>(challenge).value(), parse_hex_fixed<20>(address_text).value(),
          parse_u256_decimal(target).value()};
}

// A recorded solution is the digest of its job and nonce, and that digest solves the job.
void expect_correct(const FoundSolution& s, const std::map<std::uint64_t, JobValues>& jobs) {
  const auto job = jobs.find(s.job);
  ASSERT_NE(job, jobs.end()) << "unknown job " << s.job;
  const auto nonce = parse_u64_decimal(s.nonce);
  ASSERT_TRUE(nonce.ok()) << s.nonce;
  EXPECT_EQ(u64_decimal_text(nonce.value()), s.nonce) << "shortest decimal form";
  const Digest digest = pow_digest(job->second.challenge, job->second.address, nonce.value());
  EXPECT_EQ(s.hash, to_hex_prefixed(digest));
  EXPECT_TRUE(digest_solves(digest, job->second.target)) << s.hash;
}

std::uint64_t sum(const std::vector<std::uint64_t>& values) {
  std::uint64_t total = 0;
  for (std::uint64_t v : values) total += v;
  return total;
}

TEST(Splitmix64, IsThePublishedOutputFunction) {
  // The first three outputs of the SplitMix64 generator seeded with 0.
  EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64(0x9E3779B97F4A7C15ULL), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(splitmix64(0x3C6EF372FE94F82AULL), 0x06C45D188009454FULL);
}

TEST(MinerStart, LimitsTuneAndAStartWhileRunning) {
  auto spawner = std::make_shared<CountingSpawner>();
  auto miner = Miner::create(spawner);
  EXPECT_EQ(miner->thread_spawner(), spawner);

  ASSERT_TRUE(Miner::start(miner, 0, 0, 0).ok());
  EXPECT_EQ(spawner->spawned(), 1u) << "threads 0 starts one worker";
  EXPECT_EQ(spawner->last_stack_size(), mining_worker_stack_size);
  EXPECT_EQ(Access::intensity(*miner), 1u);
  EXPECT_EQ(Access::batch(*miner), 1'000u);
  const auto started = Access::started_at(*miner);
  const Instant sample = Access::rate_window(*miner).last_sample_at;
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(Access::rate_window(*miner).last_per_thread, std::vector<std::uint64_t>(1, 0));

  // A start while running stores intensity and batch only.
  ASSERT_TRUE(Miner::start(miner, 7, 150, 10'000'000).ok());
  EXPECT_EQ(spawner->spawned(), 1u);
  EXPECT_EQ(Access::worker_handles(*miner), 1u);
  EXPECT_EQ(Access::intensity(*miner), 100u);
  EXPECT_EQ(Access::batch(*miner), 5'000'000u);
  EXPECT_EQ(Access::counter_values(*miner).size(), 1u);
  EXPECT_EQ(Access::started_at(*miner), started);
  EXPECT_EQ(Access::rate_window(*miner).last_sample_at, sample);

  struct TuneCase {
    std::uint64_t intensity, batch, want_intensity, want_batch;
  };
  for (const TuneCase& c : {TuneCase{0, 0, 1, 1'000}, TuneCase{150, 10'000'000, 100, 5'000'000},
                            TuneCase{37, 1'234, 37, 1'234}, TuneCase{100, 999, 100, 1'000},
                            TuneCase{1, 5'000'001, 1, 5'000'000}}) {
    miner->tune(c.intensity, c.batch);
    EXPECT_EQ(Access::intensity(*miner), c.want_intensity) << c.intensity;
    EXPECT_EQ(Access::batch(*miner), c.want_batch) << c.batch;
  }

  ASSERT_TRUE(Miner::stop(miner).ok());
  EXPECT_EQ(spawner->live(), 0u);
  EXPECT_EQ(Access::worker_handles(*miner), 0u);
  EXPECT_FALSE(Access::started_at(*miner).has_value());
  const MinerStats after = miner->stats().value();
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.threads, 1u) << "threads of the last run stay after a stop";
  EXPECT_EQ(after.uptime, 0u);

  miner->tune(5, 2'000);  // stored while stopped, then replaced by the start's own values
  ASSERT_TRUE(Miner::start(miner, 1'000, 60, 3'000).ok());
  EXPECT_EQ(spawner->spawned(), 1u + 256u) << "threads above 256 start 256";
  EXPECT_EQ(Access::intensity(*miner), 60u);
  EXPECT_EQ(Access::batch(*miner), 3'000u);
  EXPECT_EQ(miner->stats().value().threads, 256u);
  ASSERT_TRUE(Miner::stop(miner).ok());
  EXPECT_EQ(spawner->live(), 0u);

  // A stop while stopped takes nothing, joins nothing, and clears the start instant.
  Access::set_started_at(*miner, MonotonicClock::now());
  ASSERT_TRUE(Miner::stop(miner).ok());
  EXPECT_FALSE(Access::started_at(*miner).has_value());
  EXPECT_EQ(spawner->spawned(), 257u);
}

// The worker's nonces: the first solving nonce in nonce order is the one recorded, the batch
// ends right after it (the counter grows by j + 1), and the nonce wraps from 2^64 − 1 to 0
// inside a batch, across the 1,024-hash scan boundaries.
TEST(MineWorker, RecordsTheFirstSolvingNonceAfterTheWrap) {
  constexpr std::uint64_t first_nonce = UINT64_MAX - 1'499;  // 1,500 nonces before the wrap
  const Bytes32 target = parse_u256_decimal(target_2_246).value();
  const Address address = parse_hex_fixed<20>(address_text).value();
  std::string challenge;
  std::uint64_t offset = 0;
  for (std::uint64_t k = 0; challenge.empty(); ++k) {
    ASSERT_LT(k, 1'000u) << "no suitable challenge";
    const Bytes32 candidate = parse_hex_fixed<32>(challenge_text(k)).value();
    for (std::uint64_t j = 0; j < 4'000; ++j) {
      if (digest_solves(pow_digest(candidate, address, first_nonce + j), target)) {
        if (j >= 1'500) {
          challenge = challenge_text(k);
          offset = j;
        }
        break;
      }
    }
  }

  auto miner = Miner::create();
  ASSERT_EQ(miner->set_job(challenge, address_text, target_2_246).value(), 1u);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread worker = Access::run_worker(miner, counter, first_nonce);
  ASSERT_TRUE(eventually([&] { return Access::found_count(*miner) == 1; }));
  ASSERT_TRUE(eventually([&] { return counter->load() == offset + 1; }));
  std::this_thread::sleep_for(100ms);  // idle on the solved job: nothing more is counted
  Access::stop_worker_run(*miner);
  worker.join();

  EXPECT_EQ(counter->load(), offset + 1);
  const MinerStats reading = miner->stats().value();
  ASSERT_EQ(reading.found.size(), 1u);
  const std::uint64_t expected_nonce = first_nonce + offset;  // wraps
  EXPECT_LT(expected_nonce, first_nonce);
  EXPECT_EQ(reading.found[0].nonce, u64_decimal_text(expected_nonce));
  EXPECT_EQ(reading.found[0].job, 1u);
  expect_correct(reading.found[0], {{1, job_values(challenge, target_2_246)}});
}

// Job changes reach a worker at the next multiple of 1,024 hashes from the batch start. The
// clock hook runs where the worker starts a batch (it reads the clock right after taking the
// job), installs the next job there, and notes the counter; with unsolvable targets and a batch
// of 5,000,000, every batch then ends after exactly 1,024 hashes.
namespace boundary {
std::shared_ptr<Miner> miner;
std::shared_ptr<std::atomic<std::uint64_t>> counter;
std::atomic<int> batch_starts{0};
std::vector<std::uint64_t> counter_at_start;  // written by the worker only, read after join

Instant clock() {
  const int n = ++batch_starts;
  if (n <= 3) {
    counter_at_start.push_back(counter->load());
    EXPECT_EQ(miner->set_job(challenge_text(100 + static_cast<std::uint64_t>(n)), address_text, "0").value(),
              static_cast<std::uint64_t>(n) + 1);
    if (n == 3) Access::stop_worker_run(*miner);
  }
  return MonotonicClock::now();
}
}  // namespace boundary

TEST(MineWorker, NewJobEndsTheBatchAtTheNext1024Boundary) {
  boundary::batch_starts = 0;
  boundary::counter_at_start.clear();
  boundary::miner = Miner::create();
  boundary::counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto& miner = boundary::miner;
  Access::set_clock(*miner, &boundary::clock);
  miner->tune(100, 5'000'000);
  ASSERT_EQ(miner->set_job(challenge_text(100), address_text, "0").value(), 1u);
  std::thread worker = Access::run_worker(miner, boundary::counter, 12345);
  worker.join();
  EXPECT_EQ(boundary::batch_starts.load(), 3);
  EXPECT_EQ(boundary::counter_at_start, (std::vector<std::uint64_t>{0, 1'024, 2'048}));
  EXPECT_EQ(boundary::counter->load(), 3u * 1'024u);
  boundary::miner.reset();
}

// A worker still hashing an older job records that job's solution when solved_job holds
// another id, and leaves solved_job at the older id, so the newest job is open again. The hook
// stands in for the rest of the engine: at the first batch start it installs job 2 and marks it
// solved as another worker would; at the second it ends the run (and the batch, by a new job).
namespace older {
std::shared_ptr<Miner> miner;
std::atomic<int> batch_starts{0};

Instant clock() {
  const int n = ++batch_starts;
  if (n == 1) {
    EXPECT_EQ(miner->set_job(challenge_text(201), address_text, "0").value(), 2u);
    Access::set_solved_job(*miner, 2);
  } else if (n == 2) {
    EXPECT_EQ(miner->set_job(challenge_text(202), address_text, "0").value(), 3u);
    Access::stop_worker_run(*miner);
  }
  return MonotonicClock::now();
}
}  // namespace older

TEST(MineWorker, SolutionOfAnOlderJobIsRecordedWithItsOwnId) {
  constexpr std::uint64_t first_nonce = 777;
  const JobValues job1 = job_values(challenge_text(200), target_2_252);
  std::uint64_t offset = 0;
  while (!digest_solves(pow_digest(job1.challenge, job1.address, first_nonce + offset), job1.target)) {
    ++offset;
  }
  ASSERT_LT(offset, 1'024u) << "pick another challenge: the solution must come before the job check";

  older::batch_starts = 0;
  older::miner = Miner::create();
  auto& miner = older::miner;
  Access::set_clock(*miner, &older::clock);
  ASSERT_EQ(miner->set_job(challenge_text(200), address_text, target_2_252).value(), 1u);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread worker = Access::run_worker(miner, counter, first_nonce);
  worker.join();

  EXPECT_EQ(Access::solved_job(*miner), 1u) << "left at the older id";
  EXPECT_EQ(counter->load(), offset + 1 + 1'024) << "solving batch, then job 2 up to its check";
  const MinerStats reading = miner->stats().value();
  ASSERT_EQ(reading.found.size(), 1u);
  EXPECT_EQ(reading.found[0].job, 1u);
  EXPECT_EQ(reading.found[0].nonce, u64_decimal_text(first_nonce + offset));
  expect_correct(reading.found[0], {{1, job1}});
  older::miner.reset();
}

// After a solution every worker idles until a different job arrives; a restart on the solved
// job stays idle too. No job at start: the workers wait and take the first one that comes.
TEST(MinerRun, SolvedJobLeavesWorkersIdleUntilANewJob) {
  auto miner = Miner::create();
  ASSERT_TRUE(Miner::start(miner, 2, 100, 1'000).ok());
  std::this_thread::sleep_for(60ms);  // waiting without a job
  EXPECT_EQ(sum(Access::counter_values(*miner)), 0u);

  std::map<std::uint64_t, JobValues> jobs;
  ASSERT_EQ(miner->set_job(challenge_text(1), address_text, target_2_255).value(), 1u);
  jobs[1] = job_values(challenge_text(1), target_2_255);
  ASSERT_TRUE(eventually([&] { return Access::solved_job(*miner) == 1; }));
  std::this_thread::sleep_for(300ms);  // the other worker's batch ends at its own solving hash
  const std::uint64_t settled = sum(Access::counter_values(*miner));
  EXPECT_GT(settled, 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sum(Access::counter_values(*miner)), settled) << "idle on the solved job";
  MinerStats first = miner->stats().value();
  EXPECT_TRUE(first.waiting);

  ASSERT_EQ(miner->set_job(challenge_text(2), address_text, target_2_255).value(), 2u);
  jobs[2] = job_values(challenge_text(2), target_2_255);
  ASSERT_TRUE(eventually([&] { return Access::solved_job(*miner) == 2; }));
  ASSERT_TRUE(Miner::stop(miner).ok());

  // Restart on the solved job: fresh counters that stay at zero.
  ASSERT_TRUE(Miner::start(miner, 2, 100, 1'000).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Access::counter_values(*miner), (std::vector<std::uint64_t>{0, 0}));
  const MinerStats second = miner->stats().value();
  EXPECT_TRUE(second.waiting);
  ASSERT_TRUE(Miner::stop(miner).ok());

  std::vector<FoundSolution> found = std::move(first.found);
  found.insert(found.end(), second.found.begin(), second.found.end());
  ASSERT_EQ(found.size(), 2u) << "one solution per job, in the order found";
  EXPECT_EQ(found[0].job, 1u);
  EXPECT_EQ(found[1].job, 2u);
  for (const FoundSolution& s : found) expect_correct(s, jobs);
}

// The first nonces of two workers lie 2^48 apart: every recorded nonce lies just after one of
// two points 2^48 apart (each worker moves on by fewer than a few thousand nonces here).
TEST(MinerRun, WorkersStartTwoToTheFortyEightApart) {
  auto miner = Miner::create();
  ASSERT_TRUE(Miner::start(miner, 2, 100, 1'000).ok());
  std::vector<std::uint64_t> nonces;
  for (std::uint64_t job = 1; job <= 24; ++job) {
    ASSERT_EQ(miner->set_job(challenge_text(300 + job), address_text, target_2_255).value(), job);
    ASSERT_TRUE(eventually([&] { return Access::solved_job(*miner) == job; }));
    auto reading = miner->stats();
    ASSERT_TRUE(reading.ok());
    for (const FoundSolution& s : reading.value().found) {
      nonces.push_back(parse_u64_decimal(s.nonce).value());
    }
  }
  ASSERT_TRUE(Miner::stop(miner).ok());
  ASSERT_FALSE(nonces.empty());
  constexpr std::uint64_t spacing = std::uint64_t{1} << 48;
  constexpr std::uint64_t near = 1'000'000;
  auto distance = [](std::uint64_t a, std::uint64_t b) { return std::min(a - b, b - a); };
  const std::uint64_t first = nonces.front();
  for (std::uint64_t n : nonces) {
    const std::uint64_t d = distance(n, first);
    EXPECT_TRUE(d < near || distance(d, spacing) < near) << n << " vs " << first;
  }
}

// Every recorded solution reaches exactly one reading, also when readings, stops and starts
// interleave with the workers finding them: none lost, none twice.
TEST(MinerRun, EverySolutionReachesExactlyOneReadingAcrossStopStartCycles) {
  auto miner = Miner::create();
  std::map<std::uint64_t, JobValues> jobs;
  std::vector<FoundSolution> delivered;
  auto read = [&] {
    auto reading = miner->stats();
    ASSERT_TRUE(reading.ok()) << reading.error();
    for (FoundSolution& s : reading.value().found) delivered.push_back(std::move(s));
  };
  std::vector<std::future<Status>> pending;
  for (std::uint64_t cycle = 1; cycle <= 30; ++cycle) {
    const std::string challenge = challenge_text(cycle);
    ASSERT_EQ(miner->set_job(challenge, address_text, target_2_252).value(), cycle);
    jobs[cycle] = job_values(challenge, target_2_252);
    ASSERT_TRUE(Miner::start(miner, 1 + cycle % 3, cycle % 4 == 0 ? 30 : 100, 1'000).ok());
    if (cycle % 2 == 0) read();
    ASSERT_TRUE(eventually([&] { return Access::solved_job(*miner) == cycle; }));
    if (cycle % 3 == 0) read();
    if (cycle % 2 == 0) {
      // Left joining while the next cycle installs its job and starts.
      pending.push_back(std::async(std::launch::async, [miner] { return Miner::stop(miner); }));
      ASSERT_TRUE(eventually([&] { return !Access::running(*miner); }));
    } else {
      ASSERT_TRUE(Miner::stop(miner).ok());
    }
  }
  for (auto& stop : pending) ASSERT_TRUE(stop.get().ok());
  read();
  read();

  std::set<std::pair<std::uint64_t, std::string>> seen;
  std::set<std::uint64_t> solved;
  for (const FoundSolution& s : delivered) {
    expect_correct(s, jobs);
    EXPECT_TRUE(seen.emplace(s.job, s.nonce).second) << "delivered twice: job " << s.job;
    solved.insert(s.job);
  }
  for (std::uint64_t cycle = 1; cycle <= 30; ++cycle) {
    EXPECT_TRUE(solved.count(cycle)) << "the solution of job " << cycle << " was lost";
  }
  EXPECT_TRUE(miner->stats().value().found.empty());
}

// A stop still joining when the next start comes: it joins only the workers it took, leaves
// the new run's handles and start instant alone, and the new run has exactly its own workers.
// The clock hook holds the first run's workers where they read the clock for their throttle
// pause (after their first batch), so the old run is certainly still alive during the new one.
namespace overlap {
std::thread::id test_thread;
std::mutex mutex;
std::condition_variable released_cv;
bool released = false;
int held = 0;
int threads_seen = 0;
thread_local int my_index = -1;  // order of this worker's first clock reading
thread_local int my_calls = 0;
thread_local Instant my_last{};

Instant clock() {
  const Instant now = MonotonicClock::now();
  if (std::this_thread::get_id() == test_thread) return now;
  std::unique_lock lock(mutex);
  if (my_index < 0) my_index = threads_seen++;
  if (++my_calls == 2 && my_index < 3) {
    ++held;
    released_cv.notify_all();
    released_cv.wait(lock, [] { return released; });
    return my_last;  // no throttle pause after the hold
  }
  my_last = now;
  return now;
}
int held_count() {
  std::lock_guard lock(mutex);
  return held;
}
void release() {
  std::lock_guard lock(mutex);
  released = true;
  released_cv.notify_all();
}
}  // namespace overlap

TEST(MinerRun, PendingStopNeverTouchesTheNextRun) {
  overlap::test_thread = std::this_thread::get_id();
  overlap::released = false;
  overlap::held = 0;
  overlap::threads_seen = 0;
  auto spawner = std::make_shared<CountingSpawner>();
  auto miner = Miner::create(spawner);
  Access::set_clock(*miner, &overlap::clock);
  ASSERT_EQ(miner->set_job(challenge_text(7), address_text, "0").value(), 1u);  // never solved
  ASSERT_TRUE(Miner::start(miner, 3, 50, 1'000).ok());
  ASSERT_TRUE(eventually([] { return overlap::held_count() == 3; }));

  auto pending = std::async(std::launch::async, [miner] { return Miner::stop(miner); });
  ASSERT_TRUE(eventually([&] { return !Access::running(*miner); }));
  ASSERT_TRUE(Miner::start(miner, 2, 50, 1'000).ok());
  EXPECT_EQ(spawner->live(), 5u) << "the old workers are held, the new ones run";
  EXPECT_EQ(Access::worker_handles(*miner), 2u) << "only the new run's handles";
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the stop is still joining its own workers";
  const auto new_instant = Access::started_at(*miner);
  ASSERT_TRUE(new_instant.has_value());

  overlap::release();
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    static_cast<void>(Miner::stop(miner));  // unblocks a stop that joins revived workers
    FAIL() << "the pending stop never returned";
  }
  ASSERT_TRUE(pending.get().ok());
  EXPECT_TRUE(Access::running(*miner));
  EXPECT_EQ(spawner->live(), 2u) << "the stopped workers ended and were not revived";
  EXPECT_EQ(Access::worker_handles(*miner), 2u);
  EXPECT_EQ(Access::started_at(*miner), new_instant) << "the old stop left the new instant";
  const std::uint64_t before = sum(Access::counter_values(*miner));
  ASSERT_TRUE(eventually([&] { return sum(Access::counter_values(*miner)) > before; }))
      << "the new run mines";
  EXPECT_EQ(miner->stats().value().threads, 2u);

  ASSERT_TRUE(Miner::stop(miner).ok());
  EXPECT_EQ(spawner->live(), 0u);
  EXPECT_FALSE(Access::started_at(*miner).has_value());
}

// Hundreds of quick stop/start cycles, stops pending on other threads, long batches and low
// intensity among them: never more live workers than the runs not yet joined asked for, and
// every stop returns.
TEST(MinerRun, QuickStopStartChurnNeverExceedsTheWorkersAsked) {
  auto spawner = std::make_shared<CountingSpawner>();
  auto miner = Miner::create(spawner);
  struct PendingStop {
    std::future<Status> done;
    std::size_t workers;
  };
  std::vector<PendingStop> pending;
  std::size_t current = 0;  // workers of the running run, 0 when stopped
  std::uint64_t next_job = 1;
  std::vector<FoundSolution> delivered;
  std::map<std::uint64_t, JobValues> jobs;

  auto bound = [&] {
    std::size_t total = current;
    for (const PendingStop& p : pending) total += p.workers;
    return total;
  };
  auto reap = [&] {
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->done.wait_for(0s) == std::future_status::ready) {
        EXPECT_TRUE(it->done.get().ok());
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  };

  for (std::uint64_t cycle = 0; cycle < 240; ++cycle) {
    if (cycle % 4 == 0) {
      // Easy jobs end every batch within a few hashes, so even 5,000,000-hash batches at
      // intensity 1 stop quickly.
      const std::string challenge = challenge_text(1'000 + next_job);
      ASSERT_EQ(miner->set_job(challenge, address_text, target_2_252).value(), next_job);
      jobs[next_job++] = job_values(challenge, target_2_252);
    }
    const std::size_t threads = 1 + cycle % 4;
    const std::uint64_t intensity = cycle % 3 == 0 ? 1 : (cycle % 3 == 1 ? 20 : 100);
    const std::uint64_t batch = cycle % 2 == 0 ? 5'000'000 : 1'000;
    reap();
    ASSERT_TRUE(Miner::start(miner, threads, intensity, batch).ok());
    current = threads;
    EXPECT_LE(spawner->live(), bound()) << "cycle " << cycle;
    EXPECT_LE(Access::worker_handles(*miner), threads);

    if (cycle % 5 == 0) {
      auto reading = miner->stats();
      ASSERT_TRUE(reading.ok());
      EXPECT_EQ(reading.value().threads, threads);
      for (FoundSolution& s : reading.value().found) delivered.push_back(std::move(s));
    }
    if (cycle % 3 == 2) {
      ASSERT_TRUE(Miner::stop(miner).ok());
      current = 0;
      EXPECT_LE(spawner->live(), bound()) << "cycle " << cycle;
    } else {
      pending.push_back({std::async(std::launch::async, [miner] { return Miner::stop(miner); }), current});
      current = 0;
      // The next start must wait until this stop has taken its handles, or the start would
      // find the run still going and only store intensity and batch.
      ASSERT_TRUE(eventually([&] { return !Access::running(*miner); }));
    }
  }
  for (PendingStop& p : pending) {
    if (p.done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      static_cast<void>(Miner::stop(miner));  // unblocks a stop that joins revived workers
      ADD_FAILURE() << "a pending stop never returned";
    }
    EXPECT_TRUE(p.done.get().ok());
  }
  pending.clear();
  ASSERT_TRUE(Miner::stop(miner).ok());
  EXPECT_EQ(spawner->live(), 0u);
  EXPECT_EQ(Access::worker_handles(*miner), 0u);

  auto last = miner->stats();
  ASSERT_TRUE(last.ok());
  for (FoundSolution& s : last.value().found) delivered.push_back(std::move(s));
  std::set<std::pair<std::uint64_t, std::string>> seen;
  for (const FoundSolution& s : delivered) {
    expect_correct(s, jobs);
    EXPECT_TRUE(seen.emplace(s.job, s.nonce).second) << "delivered twice";
  }
}

// A failed start clears running, joins every worker it started and leaves none behind;
// intensity and batch keep the values it stored first.
TEST(MinerStart, FailureLeavesNoWorkerOfItsOwn) {
  struct Case {
    const char* why;
    std::optional<MinerLock> damaged;  // none: the system refuses the third thread
    const char* text_part;
  };
  const Case cases[] = {
      {"a refused thread", std::nullopt, "Resource temporarily unavailable"},
      {"damaged workers lock", MinerLock::workers, "workers"},
      {"damaged counters lock", MinerLock::counters, "counters"},
      {"damaged rate_window lock", MinerLock::rate_window, "rate_window"},
      {"damaged started_at lock", MinerLock::started_at, "started_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto spawner = std::make_shared<CountingSpawner>();
    auto miner = Miner::create(spawner);
    ASSERT_TRUE(Miner::start(miner, 2, 100, 1'000).ok());
    ASSERT_TRUE(Miner::stop(miner).ok());
    const std::size_t spawned_before = spawner->spawned();

    if (c.damaged) {
      miner->damage_lock_for_testing(*c.damaged);
    } else {
      spawner->set_fail_after(spawned_before + 2);
    }
    const Status answer = Miner::start(miner, 5, 40, 7'000);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().find("internal error"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find(c.text_part), std::string::npos) << answer.error();
    EXPECT_FALSE(Access::running(*miner));
    EXPECT_EQ(spawner->live(), 0u) << "no worker of the failed start runs";
    EXPECT_EQ(Access::intensity(*miner), 40u);
    EXPECT_EQ(Access::batch(*miner), 7'000u);
    if (c.damaged != MinerLock::workers) {
      EXPECT_EQ(Access::worker_handles(*miner), 0u);
      EXPECT_EQ(spawner->spawned() - spawned_before, c.damaged ? 5u : 2u);
    }
    // What the fault found stays: the counters are replaced before the window and the
    // start instant are taken.
    const bool counters_replaced =
        c.damaged == MinerLock::rate_window || c.damaged == MinerLock::started_at;
    if (c.damaged != MinerLock::counters) {
      EXPECT_EQ(Access::counter_values(*miner).size(), counters_replaced ? 5u : 2u);
    }
    if (c.damaged != MinerLock::started_at) {
      EXPECT_FALSE(Access::started_at(*miner).has_value());
    }
  }
}

TEST(MinerStop, DamagedLocks) {
  {
    SCOPED_TRACE("damaged workers lock: the workers end by themselves, unjoined");
    auto spawner = std::make_shared<CountingSpawner>();
    auto miner = Miner::create(spawner);
    ASSERT_TRUE(Miner::start(miner, 2, 100, 1'000).ok());
    miner->damage_lock_for_testing(MinerLock::workers);
    const Status answer = Miner::stop(miner);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().find("workers"), std::string::npos) << answer.error();
    EXPECT_FALSE(Access::running(*miner));
    EXPECT_TRUE(eventually([&] { return spawner->live() == 0; }));
  }
  {
    SCOPED_TRACE("damaged started_at lock: the workers are joined first");
    auto spawner = std::make_shared<CountingSpawner>();
    auto miner = Miner::create(spawner);
    ASSERT_TRUE(Miner::start(miner, 2, 100, 1'000).ok());
    miner->damage_lock_for_testing(MinerLock::started_at);
    const Status answer = Miner::stop(miner);
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().find("started_at"), std::string::npos) << answer.error();
    EXPECT_EQ(spawner->live(), 0u);
    EXPECT_EQ(Access::worker_handles(*miner), 0u);
  }
}

TEST(MineWorker, DamagedLocksEndOnlyTheWorkerThatMeetsThem) {
  {
    SCOPED_TRACE("damaged read side of current_job");
    auto spawner = std::make_shared<CountingSpawner>();
    auto miner = Miner::create(spawner);
    miner->damage_lock_for_testing(MinerLock::current_job);
    ASSERT_TRUE(Miner::start(miner, 3, 100, 1'000).ok());
    EXPECT_TRUE(eventually([&] { return spawner->live() == 0; }));
    EXPECT_TRUE(Access::running(*miner));
    EXPECT_EQ(Access::worker_handles(*miner), 3u) << "handles stay until a stop joins them";
    EXPECT_TRUE(Miner::stop(miner).ok());
    EXPECT_EQ(Access::worker_handles(*miner), 0u);
  }
  {
    SCOPED_TRACE("damaged found lock: the first solver ends, the other worker goes on");
    auto spawner = std::make_shared<CountingSpawner>();
    auto miner = Miner::create(spawner);
    ASSERT_EQ(miner->set_job(challenge_text(3), address_text, target_2_255).value(), 1u);
    miner->damage_lock_for_testing(MinerLock::found);
    ASSERT_TRUE(Miner::start(miner, 2, 100, 1'000).ok());
    ASSERT_TRUE(eventually([&] { return Access::solved_job(*miner) == 1; }));
    EXPECT_TRUE(eventually([&] { return spawner->live() == 1; }));
    auto reading = miner->stats();
    ASSERT_FALSE(reading.ok());
    EXPECT_NE(reading.error().find("found"), std::string::npos) << reading.error();
    EXPECT_TRUE(Miner::stop(miner).ok());
    EXPECT_EQ(spawner->live(), 0u);
  }
}

}  // namespace
}  // namespace tarsel::pow
