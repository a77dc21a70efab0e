// The runtime and the answer channel when memory runs out: this program replaces the global
// allocator with one that can be made to fail, so the failures happen where they would, inside
// std::function, the queues and the texts. Every request must still get exactly one answer.
#include <gtest/gtest.h>

// The replaced allocator pairs malloc with free itself; g++ cannot see that through inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "host/request.h"
#include "host/runtime.h"

namespace {

// -1: allocations succeed; n >= 0: the allocation n steps from now fails, once.
std::atomic<long> fail_countdown{-1};
std::atomic<bool> fail_every{false};

}  // namespace

void* operator new(std::size_t size) {
  if (fail_every.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (fail_countdown.load(std::memory_order_relaxed) >= 0 && fail_countdown.fetch_sub(1) == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tarsel::host {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::atomic<int>& value, int at_least, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (value.load() < at_least) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Exhaustion, AResponderThatThrowsIsCalledAgainWithTheSameReply) {
  int calls = 0;
  int delivered = 0;
  std::string got;
  Responder responder([&](std::string_view, CommandReply reply, const CallbackIds&) {
    if (++calls == 1) throw std::bad_alloc();
    ++delivered;
    got = reply.json;
  });
  EXPECT_TRUE(responder.respond("miner_stats", CommandReply::ok("{\"running\":false}"), {}));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(got, "{\"running\":false}") << "the reply was kept for the second attempt";
  EXPECT_FALSE(responder.respond("miner_stats", CommandReply::ok("2"), {})) << "still answered once only";
  EXPECT_EQ(delivered, 1);
}

// Each allocation on the way from spawn_blocking to the continuation is made to fail in turn.
// Either spawn_blocking throws and the continuation never runs (the caller answers), or the
// continuation runs exactly once, with the work's value or a failure text.
TEST(Exhaustion, BlockingWorkIsAnsweredOnceWhicheverAllocationFails) {
  int failures_injected = 0;
  for (long step = 0; step < 400; ++step) {
    Runtime runtime(RuntimeOptions{.runtime_threads = 1, .max_blocking_threads = 2, .blocking_keep_alive = 10s});
    std::atomic<int> answers{0};
    std::atomic<int> values{0};
    std::function<int()> work = [] { return 42; };
    std::function<void(Result<int>)> done = [&](Result<int> outcome) {
      if (outcome && outcome.value() == 42) ++values;
      ++answers;
    };
    bool thrown = false;
    fail_countdown.store(step);
    try {
      (void)runtime.spawn_blocking<int>(std::move(work), std::move(done));
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    if (!thrown) (void)wait_until(answers, 1, 5s);
    std::this_thread::sleep_for(5ms);  // room for a second answer, were there one
    const bool injected = fail_countdown.exchange(-1) < 0;
    SCOPED_TRACE("allocation " + std::to_string(step));
    if (thrown) {
      EXPECT_EQ(answers.load(), 0);
    } else {
      EXPECT_EQ(answers.load(), 1);
    }
    if (!injected) break;  // the whole path took fewer allocations: every one has failed once
    ++failures_injected;
  }
  EXPECT_GT(failures_injected, 5);
}

// Memory gone for a while as the work ends: the outcome waits, and arrives once memory is back.
TEST(Exhaustion, AnOutcomeWaitsOutAShortExhaustion) {
  Runtime runtime(RuntimeOptions{.runtime_threads = 1, .max_blocking_threads = 2, .blocking_keep_alive = 10s});
  std::atomic<bool> go{false};
  std::atomic<int> answers{0};
  std::atomic<int> last{0};
  (void)runtime.spawn_blocking<int>(
      [&] {
        while (!go.load()) std::this_thread::sleep_for(1ms);
        return 7;
      },
      [&](Result<int> outcome) {
        last = outcome ? outcome.value() : -1;
        ++answers;
      });
  fail_every.store(true);
  go.store(true);
  std::this_thread::sleep_for(150ms);
  fail_every.store(false);
  ASSERT_TRUE(wait_until(answers, 1, 5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(last.load(), 7);
}

// A continuation that fails before it has answered is run again with the same outcome.
TEST(Exhaustion, AContinuationThatThrowsOnceStillAnswersOnce) {
  Runtime runtime(RuntimeOptions{.runtime_threads = 1, .max_blocking_threads = 2, .blocking_keep_alive = 10s});
  std::atomic<int> attempts{0};
  std::atomic<int> answers{0};
  auto responder = std::make_shared<Responder>([&](std::string_view, CommandReply, const CallbackIds&) { ++answers; });
  (void)runtime.spawn_blocking<int>([] { return 3; }, [&, responder](Result<int> outcome) {
    if (++attempts == 1) throw std::bad_alloc();  // as building the reply's text would
    (void)responder->respond("x", CommandReply::ok(std::to_string(outcome.value())), {});
  });
  ASSERT_TRUE(wait_until(answers, 1, 5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(answers.load(), 1);
}

}  // namespace
}  // namespace tarsel::host
