// The engine record: initial values, job installation and ids, and the damaged mark of the
// lock wrapper.
#include <gtest/gtest.h>

#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "engine_test_access.h"
#include "pow/codecs.h"
#include "pow/marked_lock.h"
#include "pow/miner.h"

namespace tarsel::pow {
namespace {

using Access = MinerTestAccess;

// Written in the form that to_hex_prefixed produces, lower-case with 0x, so a stored challenge can
// be compared with it as text.
const std::string challenge_a = "0x" + std::string(64, 'a');
const std::string challenge_b = "0x" + std::string(64, 'b');
const std::string address_1 = "0x" + std::string(40, '1');
const std::string address_2 = "0x" + std::string(40, '2');

TEST(MinerRecord, InitialValues) {
  auto miner = Miner::create();
  EXPECT_FALSE(Access::current_job(*miner).has_value());
  EXPECT_EQ(Access::job_seq(*miner), 0u);
  // Installed jobs are numbered from 1 upwards, so this start value keeps a first job from
  // counting as solved.
  EXPECT_EQ(Access::solved_job(*miner), UINT64_MAX);
  EXPECT_TRUE(Access::counter_values(*miner).empty());
  EXPECT_EQ(Access::found_count(*miner), 0u);
  EXPECT_EQ(Access::intensity(*miner), 100u);
  EXPECT_EQ(Access::batch(*miner), 20'000u);
  EXPECT_EQ(Access::worker_handles(*miner), 0u);
  EXPECT_FALSE(Access::running(*miner));
  EXPECT_FALSE(Access::started_at(*miner).has_value());
  const RateWindow window = Access::rate_window(*miner);
  EXPECT_EQ(window.last_total, 0u);
  EXPECT_TRUE(window.last_per_thread.empty());
  // The clock never runs backwards, so a sample time taken at creation cannot lie after the
  // present.
  EXPECT_LE(window.last_sample_at, MonotonicClock::now());
  EXPECT_EQ(miner->thread_spawner(), system_thread_spawner());
}

TEST(MinerSetJob, IdsCountNewJobsOnly) {
  auto miner = Miner::create();
  EXPECT_EQ(miner->set_job(challenge_a, address_1, "1000").value(), 1u);
  EXPECT_EQ(miner->set_job(challenge_b, address_1, "1000").value(), 2u);
  EXPECT_EQ(miner->set_job(challenge_b, address_1, "1000").value(), 2u) << "same job again";
  const std::string spaced_challenge = std::string(" ").append(challenge_b, 2);
  const std::string doubled_prefix_address = std::string("0x0x").append(address_1, 2);
  EXPECT_EQ(miner->set_job(spaced_challenge, doubled_prefix_address, "01000").value(), 2u)
      << "the same values in other spellings are the same job";
  EXPECT_EQ(Access::job_seq(*miner), 2u);
  EXPECT_EQ(miner->set_job(challenge_b, address_2, "1000").value(), 3u) << "another address";
  EXPECT_EQ(miner->set_job(challenge_b, address_2, "1001").value(), 4u) << "another target";
  EXPECT_EQ(miner->set_job(challenge_a, address_1, "1000").value(), 5u) << "an old job comes back new";

  const auto job = Access::current_job(*miner);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->id, 5u);
  EXPECT_EQ(to_hex_prefixed(job->challenge), challenge_a);
  EXPECT_EQ(job->address, parse_hex_fixed<20>(address_1).value());
  EXPECT_EQ(job->target, parse_u256_decimal("1000").value());
}

TEST(MinerSetJob, FailingTextChangesNothingAndTheFirstFailureAnswers) {
  auto miner = Miner::create();
  ASSERT_EQ(miner->set_job(challenge_a, address_1, "7").value(), 1u);
  // The texts are parsed in the order challenge, address, target, and the later ones are left bad
  // to show which failure wins. The address in the next call has 41 digits, and 80 nines exceed
  // the 78-digit maximum of the target.
  EXPECT_EQ(miner->set_job("xyz", "x", "-1").error(), text_bad_hex);
  EXPECT_EQ(miner->set_job(challenge_b, address_1 + "0", "-1").error(), text_value_too_long);
  EXPECT_EQ(miner->set_job(challenge_b, address_2, "-1").error(), text_bad_number);
  EXPECT_EQ(miner->set_job(challenge_b, address_2, std::string(80, '9')).error(), text_number_too_big);
  // An id is used up only when all three texts parse, so four failures leave the sequence at 1 and
  // the first job in place.
  EXPECT_EQ(Access::job_seq(*miner), 1u);
  const auto job = Access::current_job(*miner);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->id, 1u);
  EXPECT_EQ(to_hex_prefixed(job->challenge), challenge_a);
}

TEST(MinerSetJob, RepeatingASolvedJobKeepsItSolved) {
  auto miner = Miner::create();
  ASSERT_EQ(miner->set_job(challenge_a, address_1, "7").value(), 1u);
  Access::set_solved_job(*miner, 1);
  EXPECT_EQ(miner->set_job(challenge_a, address_1, "7").value(), 1u);
  // The solved mark is a job id. It still fits the current job because the repeat kept id 1; a
  // fresh id would make the same job count as unsolved.
  EXPECT_EQ(Access::solved_job(*miner), 1u);
  EXPECT_TRUE(miner->stats().value().waiting);
}

TEST(MinerSetJob, DamagedJobLockAnswersAnInternalErrorAndChangesNothing) {
  auto miner = Miner::create();
  ASSERT_EQ(miner->set_job(challenge_a, address_1, "7").value(), 1u);
  miner->damage_lock_for_testing(MinerLock::current_job);
  // This challenge differs from the installed one and would otherwise get id 2, so the unchanged
  // sequence below comes from the refusal and not from a repeated job.
  auto answer = miner->set_job(challenge_b, address_1, "7");
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("internal error"), std::string::npos) << answer.error();
  EXPECT_NE(answer.error().find("current_job"), std::string::npos) << answer.error();
  EXPECT_EQ(Access::job_seq(*miner), 1u);
  // A parse failure still answers its own text: parsing comes before the lock.
  EXPECT_EQ(miner->set_job("q", address_1, "7").error(), text_bad_hex);
}

TEST(MarkedLock, AGuardLeftByAnExceptionMarksTheLockForGood) {
  MarkedLock<int> lock("sample", 5);
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(*guard.value(), 5);
  }
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    // The inner handler ends the fault before the guard goes out of scope, so the guard is
    // released in normal flow.
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  } catch (...) {
  }
  EXPECT_FALSE(lock.damaged()) << "a fault handled while the guard lives does not mark it";

  try {
    auto guard = lock.lock();
    *guard.value() = 6;  // half-changed data the mark protects
    // The guard lives inside the try block, so unwinding destroys it before the handler runs, and
    // the mark is set by the time damaged() is asked.
    throw std::runtime_error("fault while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.damaged());
  // The second attempt shows that a refused lock call neither clears the mark nor keeps the mutex
  // held.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = lock.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), damaged_lock_text("sample"));
  }
}

TEST(MarkedLock, ReadSideFaultMarksBothSides) {
  MarkedLock<int, std::shared_mutex> lock("shared", 1);
  {
    auto reader = lock.lock_shared();
    auto other_reader = lock.lock_shared();  // readers share
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(other_reader.ok());
  }
  try {
    auto reader = lock.lock_shared();
    throw std::runtime_error("fault while reading");
  } catch (const std::runtime_error&) {
  }
  // Both kinds of guard share one mark, so a fault under a reader closes the lock to writers as
  // well. Each result is a temporary and is gone before the next call.
  EXPECT_FALSE(lock.lock_shared().ok());
  EXPECT_FALSE(lock.lock().ok());
}

// A guard created while another fault is already unwinding (in a destructor) does not mark.
TEST(MarkedLock, GuardInsideAnUnwindingDestructorDoesNotMark) {
  MarkedLock<int> lock("unwinding", 0);
  struct TouchOnUnwind {
    MarkedLock<int>& lock;
    ~TouchOnUnwind() {
      // This guard is created and released while the same outer fault is in flight, so no new
      // fault arises during its life. Marking on the mere presence of a fault would wrongly damage
      // the lock here.
      auto guard = lock.lock();
      if (guard.ok()) *guard.value() += 1;
    }
  };
  try {
    TouchOnUnwind touch{lock};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.damaged());
}

}  // namespace
}  // namespace tarsel::pow
