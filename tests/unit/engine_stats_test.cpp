// Engine statistics on a settable clock: the initial reading, the 1 ms floor, the 0.5 s
// renewal, saturating deltas, a window list shorter than the counters, uptime, waiting, and the
// found list (drained in order, kept when a reading fails).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_access.h"
#include "pow/miner.h"

namespace tarsel::pow {
namespace {

using namespace std::chrono_literals;
using Access = MinerTestAccess;

// Starts at 1,000 s, so the tests can set times a few seconds before the base without going below
// zero. The value carries over from one test to the next, so a test sets it before a reading whose
// result depends on time.
std::atomic<std::int64_t> fake_ns{1'000'000'000'000};
Instant fake_now() { return Instant(std::chrono::nanoseconds(fake_ns.load())); }
// Uses the same base as set_fake, so the two can be compared: a sample at fake_at(0s) read after
// set_fake(500us) is exactly 500 microseconds old. Changing the base in one place only would shift
// every expected rate.
Instant fake_at(std::chrono::nanoseconds since) {
  return Instant(std::chrono::nanoseconds(1'000'000'000'000) + since);
}
void set_fake(std::chrono::nanoseconds since) { fake_ns.store(1'000'000'000'000 + since.count()); }

// The miner is never started here: counters and window are put in place directly, so no worker
// adds to them and each expected rate can be worked out exactly. Time stands still until the next
// set_fake.
std::shared_ptr<Miner> miner_on_fake_clock(const std::vector<std::uint64_t>& counters,
                                           RateWindow window) {
  auto miner = Miner::create();
  Access::set_clock(*miner, &fake_now);
  Access::set_counters(*miner, counters);
  Access::set_rate_window(*miner, std::move(window));
  return miner;
}

TEST(MinerStats, InitialReadingAndAJobBeforeTheFirstStart) {
  auto miner = Miner::create();
  const MinerStats first = miner->stats().value();
  EXPECT_FALSE(first.running);
  EXPECT_EQ(first.threads, 0u);
  EXPECT_EQ(first.hashes, 0u);
  EXPECT_EQ(first.hashrate, 0.0);
  EXPECT_TRUE(first.per_thread.empty());
  EXPECT_EQ(first.job, 0u);
  EXPECT_TRUE(first.waiting) << "no job yet";
  EXPECT_EQ(first.uptime, 0u);
  EXPECT_TRUE(first.found.empty());

  ASSERT_EQ(miner->set_job("0x01", "0x02", "1000").value(), 1u);
  const MinerStats with_job = miner->stats().value();
  EXPECT_EQ(with_job.job, 1u);
  EXPECT_FALSE(with_job.waiting) << "an unsolved job is installed";
  // Marks the job solved without any hashing; setting the id back to 0 below opens the same job
  // again, which shows that waiting is worked out anew at each reading.
  Access::set_solved_job(*miner, 1);
  EXPECT_TRUE(miner->stats().value().waiting) << "solved_job equals job_seq";
  Access::set_solved_job(*miner, 0);
  EXPECT_FALSE(miner->stats().value().waiting);
}

// Only 0.5 ms has passed, which would give 12 / 0.0005 = 24,000 hashes per second; with the floor
// it is 12 / 0.001 = 12,000.
TEST(MinerStats, ReadingWithinOneMillisecondDividesByTheFloor) {
  auto miner = miner_on_fake_clock({5, 7}, RateWindow{fake_at(0s), 0, {0, 0}});
  set_fake(500us);
  const MinerStats reading = miner->stats().value();
  EXPECT_EQ(reading.hashes, 12u);
  EXPECT_DOUBLE_EQ(reading.hashrate, 12'000.0);
  EXPECT_EQ(reading.per_thread, (std::vector<double>{5'000.0, 7'000.0}));
  EXPECT_EQ(Access::rate_window(*miner).last_sample_at, fake_at(0s)) << "not renewed";

  set_fake(-2s);  // a clock that reads earlier than the sample also gets the floor
  EXPECT_DOUBLE_EQ(miner->stats().value().hashrate, 12'000.0);
}

TEST(MinerStats, WindowRenewsOnlyAfterHalfASecond) {
  auto miner = miner_on_fake_clock({100}, RateWindow{fake_at(0s), 0, {0}});
  set_fake(300ms);
  EXPECT_DOUBLE_EQ(miner->stats().value().hashrate, 100.0 / 0.3);
  EXPECT_EQ(Access::rate_window(*miner).last_sample_at, fake_at(0s));

  // The sample still holds 0, so the next readings count all 160 hashes from the base time, not
  // just the 60 added since the last reading.
  Access::set_counters(*miner, {160});
  set_fake(500ms);
  EXPECT_DOUBLE_EQ(miner->stats().value().hashrate, 160.0 / 0.5);
  EXPECT_EQ(Access::rate_window(*miner).last_sample_at, fake_at(0s)) << "exactly 0.5 s keeps it";

  // Past the limit, the reading first computes its rate from the old sample and only then replaces
  // it, so this result still spans the full 600 ms.
  set_fake(600ms);
  EXPECT_DOUBLE_EQ(miner->stats().value().hashrate, 160.0 / 0.6) << "measured from the same sample";
  const RateWindow renewed = Access::rate_window(*miner);
  EXPECT_EQ(renewed.last_sample_at, fake_at(600ms));
  EXPECT_EQ(renewed.last_total, 160u);
  EXPECT_EQ(renewed.last_per_thread, std::vector<std::uint64_t>{160});

  // Measured from the renewed sample: (200 - 160) hashes over 1,600 - 600 = 1,000 ms give 40. With
  // the first sample still in place it would be 200 / 1.6 = 125.
  Access::set_counters(*miner, {200});
  set_fake(1600ms);
  const MinerStats next = miner->stats().value();
  EXPECT_DOUBLE_EQ(next.hashrate, 40.0);
  EXPECT_EQ(next.per_thread, std::vector<double>{40.0});
  EXPECT_EQ(next.hashes, 200u);
}

// Per thread (10 - 4) / 2, (20 - 0) / 2 and (30 - 0) / 2; in total (60 - 4) / 2 = 28. The lists
// are compared without tolerance, so the numbers are chosen to divide exactly.
TEST(MinerStats, ShortWindowListAndSaturatingDeltas) {
  auto miner = miner_on_fake_clock({10, 20, 30}, RateWindow{fake_at(0s), 4, {4}});
  set_fake(2s);
  const MinerStats reading = miner->stats().value();
  EXPECT_EQ(reading.threads, 3u);
  EXPECT_EQ(reading.per_thread, (std::vector<double>{3.0, 10.0, 15.0})) << "missing entries are 0";
  EXPECT_DOUBLE_EQ(reading.hashrate, 28.0);
  EXPECT_EQ(Access::rate_window(*miner).last_per_thread, (std::vector<std::uint64_t>{10, 20, 30}));

  // Counters below their sample (a new, smaller list) give rates of 0, never huge numbers.
  Access::set_counters(*miner, {1, 50, 2});
  // The reading at 2 s renewed the window to {10, 20, 30} with total 60. Only the second counter
  // is above its entry: (50 - 20) / 2 = 15. The total saturates on its own, so hashrate is 0 here
  // and not the sum of per_thread.
  set_fake(4s);
  const MinerStats lower = miner->stats().value();
  EXPECT_EQ(lower.per_thread, (std::vector<double>{0.0, 15.0, 0.0}));
  EXPECT_DOUBLE_EQ(lower.hashrate, 0.0) << "53 is below the sampled total 60";
}

TEST(MinerStats, UptimeInWholeSeconds) {
  auto miner = miner_on_fake_clock({}, RateWindow{fake_at(0s), 0, {}});
  Access::set_started_at(*miner, fake_at(0s));
  // Part seconds are cut off, not rounded: 1.999 s reads as 1.
  set_fake(1999ms);
  EXPECT_EQ(miner->stats().value().uptime, 1u);
  set_fake(-1s);
  EXPECT_EQ(miner->stats().value().uptime, 0u) << "a clock earlier than the start";
  Access::set_started_at(*miner, std::nullopt);
  // Without a start instant the uptime is 0 however far the clock has moved.
  set_fake(10s);
  EXPECT_EQ(miner->stats().value().uptime, 0u);
}

TEST(MinerStats, AfterAStopThreadsAndHashesStayAndUptimeIsZero) {
  auto miner = Miner::create();
  ASSERT_EQ(miner->set_job("0x01", "0x02", "0").value(), 1u);  // never solved
  ASSERT_TRUE(Miner::start(miner, 2, 100, 1'000).ok());
  // Waits for a first counted hash, since a stop right after the start could leave the counters at
  // 0 and the check on hashes below would fail.
  ASSERT_TRUE(eventually([&] { return miner->stats().value().hashes > 0; }));
  ASSERT_TRUE(Miner::stop(miner).ok());
  const MinerStats stopped = miner->stats().value();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.uptime, 0u);
  EXPECT_EQ(stopped.threads, 2u);
  EXPECT_GT(stopped.hashes, 0u);
  EXPECT_EQ(stopped.per_thread.size(), 2u);
  // Holds because stop joins the workers before it returns, so none is left to raise a counter
  // between the two readings.
  EXPECT_EQ(miner->stats().value().hashes, stopped.hashes) << "nothing counts after the stop";
}

TEST(MinerStats, FoundListIsDrainedInOrderAndSurvivesAFailedReading) {
  auto miner = Miner::create();
  Access::push_found(*miner, {"5", "0xaa", 1});
  Access::push_found(*miner, {"9", "0xbb", 2});
  const MinerStats reading = miner->stats().value();
  ASSERT_EQ(reading.found.size(), 2u);
  EXPECT_EQ(reading.found[0].job, 1u);
  EXPECT_EQ(reading.found[0].nonce, "5");
  EXPECT_EQ(reading.found[1].job, 2u);
  EXPECT_TRUE(miner->stats().value().found.empty()) << "never returned twice";

  // The reading above emptied the list, so the count of 1 at the end can only be this entry. It
  // stays because the list is not emptied until the start instant has been read; draining earlier
  // would lose it with the failed reading.
  Access::push_found(*miner, {"11", "0xcc", 3});
  miner->damage_lock_for_testing(MinerLock::started_at);
  auto failed = miner->stats();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("started_at"), std::string::npos) << failed.error();
  EXPECT_EQ(Access::found_count(*miner), 1u) << "a failed reading loses no solution";
}

TEST(MinerStats, EveryDamagedLockEndsTheReading) {
  for (MinerLock lock : {MinerLock::counters, MinerLock::rate_window, MinerLock::current_job,
                         MinerLock::started_at, MinerLock::found}) {
    // A new miner for each lock, so a failure comes from the lock damaged in this round alone. The
    // job is installed before the damage, so the setup cannot run into it.
    auto miner = Miner::create();
    ASSERT_EQ(miner->set_job("0x01", "0x02", "1").value(), 1u);  // open: the job lock is read
    miner->damage_lock_for_testing(lock);
    auto reading = miner->stats();
    EXPECT_FALSE(reading.ok()) << static_cast<int>(lock);
    // EXPECT_FALSE does not end the test, so the error text is read only when there is one, and
    // the loop goes on to the remaining locks.
    if (!reading.ok()) {
      EXPECT_NE(reading.error().find("internal error"), std::string::npos);
    }
  }
  // A solved job is not looked at, so a damaged job lock does not matter then.
  auto miner = Miner::create();
  ASSERT_EQ(miner->set_job("0x01", "0x02", "1").value(), 1u);
  // With solved_job equal to the newest id, waiting is already decided, so the reading succeeds
  // without taking the job lock.
  Access::set_solved_job(*miner, 1);
  miner->damage_lock_for_testing(MinerLock::current_job);
  EXPECT_TRUE(miner->stats().ok());
}

}  // namespace
}  // namespace tarsel::pow
