// The two asynchronous commands when memory runs out: this program replaces the global
// allocator with one that can be made to fail, so the failures happen where they would, from
// the hand-over on the calling thread to the answer's text on a runtime thread. Every request
// must still get exactly one answer, and dispatch_command must never throw.
#include <gtest/gtest.h>

// The replaced allocator pairs malloc with free itself; g++ cannot see that through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/managed_state.h"
#include "host/request.h"
#include "host/runtime.h"
#include "main/app_state.h"
#include "main/dispatch.h"
#include "pow/miner.h"
#include "pow/os_thread.h"

namespace {

// -1: allocations succeed; n >= 0: the allocation n steps from now fails, and so do the
// `fail_burst - 1` after it (a fault and the handling of that fault failing in a row).
std::atomic<long> fail_countdown{-1};
std::atomic<long> fail_burst{1};
std::atomic<long> failing_left{0};

bool should_fail() {
  if (failing_left.load(std::memory_order_relaxed) > 0 && failing_left.fetch_sub(1) > 0) return true;
  if (fail_countdown.load(std::memory_order_relaxed) >= 0 && fail_countdown.fetch_sub(1) == 0) {
    failing_left.store(fail_burst.load() - 1);
    return true;
  }
  return false;
}

}  // namespace

void* operator new(std::size_t size) {
  if (should_fail()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tarsel::app {
namespace {

using namespace std::chrono_literals;

// Refuses every thread start, so that a benchmark ends at once with its thread-start fault
// instead of measuring for a second.
class RefusingSpawner final : public pow::ThreadSpawner {
 public:
  [[nodiscard]] int spawn(std::size_t, std::function<void()>, pow::OsThread&) const override { return EAGAIN; }
};

// Counts deliveries without allocating in the counting itself: the answer's text is copied
// into room reserved beforehand.
struct AnswerLog {
  AnswerLog() { json.reserve(4096); }
  std::mutex mutex;
  std::atomic<int> deliveries{0};
  bool success = false;
  std::string json;
};

bool wait_for_answer(const AnswerLog& log, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (log.deliveries.load() < 1) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct SweepCase {
  const char* why;
  const char* command;
  nlohmann::json arguments;
  bool refusing_spawner;
  const char* normal_answer;  // part of the answer's JSON text when no allocation fails
  bool normal_success;
};

// Makes each allocation on the request's way, from dispatch_command to the delivered answer, fail
// in turn (`burst` in a row), and checks that the request is answered exactly once: with its
// normal answer or with a failure text, never not at all.
void sweep(const SweepCase& c, long burst) {
  // The program creates the runtime at start-up, before any command; so does this test, whose
  // subject is the command's way from the hand-over to its answer.
  ASSERT_TRUE(host::Runtime::global());
  host::ManagedState state;
  auto miner = c.refusing_spawner ? pow::Miner::create(std::make_shared<RefusingSpawner>()) : pow::Miner::create();
  state.insert_state(std::make_shared<AppState>(AppState{miner}));
  int failures_injected = 0;
  int normal_answers = 0;
  for (long step = 0; step < 1000; ++step) {
    AnswerLog log;
    host::CommandRequest request;
    request.command = c.command;
    request.arguments = c.arguments;
    request.responder = std::make_shared<host::Responder>(
        [&log](std::string_view, host::CommandReply reply, const host::CallbackIds&) {
          const std::lock_guard lock(log.mutex);
          log.success = reply.success;
          log.json.assign(reply.json);  // within the reserved room: no allocation
          ++log.deliveries;
        });
    request.callbacks = {"1", "2"};
    request.webview_label = "main";
    request.state = &state;
    const std::shared_ptr<host::Responder> responder = request.responder;

    fail_burst.store(burst);
    fail_countdown.store(step);
    bool handled = false;
    bool threw = false;
    try {
      handled = dispatch_command(std::move(request));
    } catch (...) {
      threw = true;
    }
    const bool answered = wait_for_answer(log, 10s);
    std::this_thread::sleep_for(2ms);  // room for a late second delivery, were there one
    const bool injected = fail_countdown.exchange(-1) < 0;
    failing_left.store(0);

    SCOPED_TRACE(std::string(c.why) + ", allocation " + std::to_string(step) + ", " +
                 std::to_string(burst) + " failing in a row");
    EXPECT_TRUE(handled);
    EXPECT_FALSE(threw) << "the failure went back to the caller instead of into the answer";
    ASSERT_TRUE(answered) << "the request was never answered";
    EXPECT_EQ(log.deliveries.load(), 1);
    EXPECT_TRUE(responder->answered());
    {
      const std::lock_guard lock(log.mutex);
      const auto value = nlohmann::json::parse(log.json, nullptr, false);
      EXPECT_FALSE(value.is_discarded()) << log.json;
      if (log.success == c.normal_success && log.json.find(c.normal_answer) != std::string::npos) {
        ++normal_answers;
      } else {
        EXPECT_FALSE(log.success) << log.json;
        EXPECT_TRUE(value.is_string()) << log.json;
      }
    }
    if (!injected) {
      EXPECT_TRUE(log.success == c.normal_success && log.json.find(c.normal_answer) != std::string::npos)
          << "with no failure left the normal answer comes: " << log.json;
      break;  // the whole path took fewer allocations: every one has failed in turn
    }
    ++failures_injected;
  }
  EXPECT_GT(failures_injected, 5) << c.why;
  EXPECT_GT(normal_answers, 0) << c.why;
  (void)pow::Miner::stop(miner);
}

const SweepCase sweep_cases[] = {
    {"miner_stop with nothing running answers null", "miner_stop", nlohmann::json::object(), false, "null", true},
    {"miner_benchmark whose thread is refused answers the task's fault", "miner_benchmark",
     nlohmann::json{{"threads", 1}, {"seconds", 1}}, true,
     " panicked with message \\\"failed to spawn thread: ", false},
    {"miner_benchmark with an argument error answers that error", "miner_benchmark",
     nlohmann::json{{"seconds", 1}}, false, "\"invalid args `threads` for command `miner_benchmark`", false},
};

TEST(CommandsUnderExhaustion, EachAllocationFailingOnceStillGivesOneAnswer) {
  for (const auto& c : sweep_cases) sweep(c, 1);
}

// The fault and its handling fail together: the failure's own text cannot be built at first.
TEST(CommandsUnderExhaustion, AFailureWhileAnsweringAFailureStillGivesOneAnswer) {
  for (const auto& c : sweep_cases) {
    sweep(c, 2);
    sweep(c, 3);
  }
}

}  // namespace
}  // namespace tarsel::app
