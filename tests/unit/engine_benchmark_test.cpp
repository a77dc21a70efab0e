// The benchmark: clamping, thread count, whole blocks of 4,096 hashes, two runs at once, and a
// refused thread that leaves no benchmark thread running.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>

#include "engine_test_access.h"
#include "pow/benchmark.h"
#include "pow/miner.h"

namespace tarsel::pow {
namespace {

TEST(Benchmark, SecondsAreClampedToOneToThirty) {
  EXPECT_EQ(clamp_benchmark_seconds(0.2), 1.0);
  EXPECT_EQ(clamp_benchmark_seconds(-5.0), 1.0);
  EXPECT_EQ(clamp_benchmark_seconds(45.0), 30.0);
  EXPECT_EQ(clamp_benchmark_seconds(2.5), 2.5);
  // NaN compares false with every number, so a clamp made of plain comparisons could let it
  // through; it has to come out as the lower bound.
  EXPECT_EQ(clamp_benchmark_seconds(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

TEST(Benchmark, ZeroThreadsRunsOneAndCountsWholeBlocks) {
  CountingSpawner spawner;
  auto measured = measure_benchmark(0, 0.2, spawner);
  ASSERT_TRUE(measured.ok()) << measured.error();
  EXPECT_EQ(measured.value().threads, 1u);
  EXPECT_EQ(spawner.spawned(), 1u);
  EXPECT_EQ(spawner.last_stack_size(), default_stack_size);
  EXPECT_EQ(spawner.live(), 0u) << "every thread joined";
  // Hashes are added in whole blocks, so a remainder here would mean that a partly finished block
  // was counted.
  EXPECT_EQ(measured.value().total % bench_block_hashes, 0u);
  EXPECT_GE(measured.value().elapsed, 1.0) << "0.2 s is measured as 1 s";
}

TEST(Benchmark, TwoAtOnceBothReturnAndLeaveTheEngineAlone) {
  auto miner = Miner::create();
  // launch::async gives each run its own thread. Without it a run could be deferred until get(),
  // and the two would follow one another instead of overlapping.
  auto first = std::async(std::launch::async, [] { return run_benchmark(2, 1.0); });
  auto second = std::async(std::launch::async, [] { return run_benchmark(1, 1.0); });
  const Result<double> a = first.get();
  const Result<double> b = second.get();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_TRUE(std::isfinite(a.value()));
  EXPECT_TRUE(std::isfinite(b.value()));
  // The miner was created before both runs, so hashes or threads booked on it by a benchmark would
  // show up here.
  const MinerStats stats = miner->stats().value();
  EXPECT_EQ(stats.hashes, 0u);
  EXPECT_EQ(stats.threads, 0u);
}

TEST(Benchmark, RefusedThreadStopsAndJoinsTheStartedOnes) {
  // Two of the four threads start and the third is refused, so the failing run has two workers to
  // stop and join before it returns.
  CountingSpawner spawner(2);
  auto measured = run_benchmark(4, 30.0, spawner);  // fails before any sleeping
  ASSERT_FALSE(measured.ok());
  EXPECT_EQ(measured.error(), std::string("failed to spawn thread: ") + std::strerror(EAGAIN));
  EXPECT_EQ(spawner.spawned(), 2u);
  EXPECT_EQ(spawner.live(), 0u);
}

TEST(Benchmark, ThreadThatSeesTheStopFirstAddsNothing) {
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto total = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The stop flag is already set, so the worker returns instead of looping and can be called
  // directly on the test thread.
  bench_worker(stop, total, 3, benchmark_job());
  EXPECT_EQ(total->load(), 0u);
}

}  // namespace
}  // namespace tarsel::pow
