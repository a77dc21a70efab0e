// The host's asynchronous runtime: continuations after blocking work, the failure texts of the
// blocking pool, task numbers, growth of the pool and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "host/runtime.h"

namespace tarsel::host {
namespace {

using namespace std::chrono_literals;
constexpr auto generous = 60s;  // only a hung runtime takes this long

// The wait is bounded before get() is called, because get() alone would block forever on a promise
// that nobody fulfils. get() also uses up the future's shared state, so a future can be passed
// here only once. With a void future the return still compiles and only tells that the promise was
// set.
template <typename T>
T get_within(std::future<T>& future) {
  if (future.wait_for(generous) != std::future_status::ready) {
    ADD_FAILURE() << "no answer in time";
    std::abort();  // a hung runtime would otherwise block the whole suite
  }
  return future.get();
}

// A thread starter that refuses every start after the first `allowed` ones.
ThreadStarter refusing_after(int allowed, std::shared_ptr<std::atomic<int>> starts) {
  // The count sits behind a shared pointer, so copies of this starter, such as those made when the
  // options are copied, go on counting together.
  return [allowed, starts](std::function<void()> body) {
    // fetch_add returns the count before this start: with allowed = 2 the calls see 0, 1 and 2,
    // and the third is refused. Refused calls are counted too, so once the starter refuses it
    // keeps refusing.
    if (starts->fetch_add(1) >= allowed) {
      // std::thread reports a failed start with this exception type and error code, so the runtime
      // meets the refusal as it would a real one.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
}

TEST(Runtime, ContinuationGetsTheValueOnARuntimeThread) {
  Runtime runtime;
  // Value and thread id travel together through the promise, so the test thread reads them only
  // after the continuation has run.
  std::promise<std::pair<int, std::thread::id>> done;
  auto future = done.get_future();
  std::thread::id work_thread;
  runtime.spawn_blocking<int>(
      [&] {
        work_thread = std::this_thread::get_id();
        return 42;
      },
      [&](Result<int> outcome) {
        ASSERT_TRUE(outcome.ok());
        done.set_value({outcome.value(), std::this_thread::get_id()});
      });
  const auto [value, continuation_thread] = get_within(future);
  EXPECT_EQ(value, 42);
  // The first check rules out a continuation run inline by the caller, the second one run by the
  // thread that did the work.
  EXPECT_NE(continuation_thread, std::this_thread::get_id());
  EXPECT_NE(continuation_thread, work_thread);  // the blocking thread is not a runtime thread
}

TEST(Runtime, FaultsEscapingTheWorkBecomePanickedTexts) {
  struct Case {
    const char* why;
    std::function<int()> work;
    std::string expected_after_number;
  };
  // The second case expects the quoted text a \"b\"\\c\nd, with the line break written as a
  // backslash and an n, so the message stays on one line. The thrown int has no what(), so its
  // text ends after "panicked".
  const Case cases[] = {
      {"a standard exception carries its message", [] () -> int { throw std::runtime_error("failed to spawn thread: Resource temporarily unavailable"); },
       " panicked with message \"failed to spawn thread: Resource temporarily unavailable\""},
      {"quotes, backslashes and line breaks stay unambiguous", [] () -> int { throw std::logic_error("a \"b\"\\c\nd"); },
       " panicked with message \"a \\\"b\\\"\\\\c\\nd\""},
      {"a fault without a message", [] () -> int { throw 7; }, " panicked"},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    std::promise<std::string> done;
    auto future = done.get_future();
    // The continuation may run before spawn_blocking has returned the id. It therefore sends only
    // the outcome, and the expected text is put together afterwards on the test thread.
    const TaskId id = runtime.spawn_blocking<int>(c.work, [&](Result<int> outcome) {
      // An unexpected success is sent as "ok", which fails the comparison below with a readable
      // text.
      done.set_value(outcome.ok() ? "ok" : outcome.error());
    });
    EXPECT_EQ(get_within(future), "task " + std::to_string(id) + c.expected_after_number) << c.why;
  }
}

TEST(Runtime, RefusedThreadStartRejectsWithoutRunningTheWork) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  RuntimeOptions options;
  options.runtime_threads = 1;
  options.start_thread = refusing_after(1, starts);  // the runtime thread starts, no pool thread
  Runtime runtime(options);
  std::atomic<bool> ran{false};
  std::promise<std::string> done;
  auto future = done.get_future();
  // The missing pool thread is reported through the continuation as a failed outcome, not as an
  // exception from this call.
  runtime.spawn_blocking<int>(
      [&] {
        ran = true;
        return 1;
      },
      [&](Result<int> outcome) { done.set_value(outcome.ok() ? "ok" : outcome.error()); });
  // The system's wording differs between platforms, so that part is taken from the standard
  // library and not spelled out.
  EXPECT_EQ(get_within(future), "OS can't spawn worker thread: " +
                                    std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_FALSE(ran);
}

TEST(Runtime, RuntimeThatCannotStartItsThreadsThrowsTheSystemError) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  RuntimeOptions options;
  options.runtime_threads = 3;
  // Two threads are already running when the third start is refused. The constructor has to join
  // them before the exception leaves, since destroying a joinable std::thread ends the process.
  options.start_thread = refusing_after(2, starts);
  EXPECT_THROW(Runtime{options}, std::system_error);
}

TEST(Runtime, WorkNotYetStartedAtShutdownIsCancelled) {
  // Pool threads are held at a gate, so the work is still queued when the runtime shuts down.
  auto gate = std::make_shared<std::latch>(1);
  // The first start sees 1 and gets a plain thread; later starts see 0 or less and are held at the
  // gate. This relies on the runtime thread being started before any pool thread.
  auto runtime_threads_left = std::make_shared<std::atomic<int>>(1);
  RuntimeOptions options;
  options.runtime_threads = 1;
  options.start_thread = [gate, runtime_threads_left](std::function<void()> body) {
    if (runtime_threads_left->fetch_sub(1) > 0) return std::thread(std::move(body));
    return std::thread([gate, body = std::move(body)] {
      gate->wait();
      body();
    });
  };
  auto runtime = std::make_unique<Runtime>(options);
  std::atomic<bool> ran{false};
  std::promise<std::string> done;
  auto future = done.get_future();
  const TaskId id = runtime->spawn_blocking<int>(
      [&] {
        ran = true;
        return 1;
      },
      [&](Result<int> outcome) { done.set_value(outcome.ok() ? "ok" : outcome.error()); });
  // Shutdown gets its own thread because it may wait for the gated pool thread, while this thread
  // still has to read the answer and open the gate.
  std::thread closer([&] { runtime->shutdown(); });
  // The answer must come while the gate is still shut, so cancelling cannot depend on a pool
  // thread getting to run.
  EXPECT_EQ(get_within(future), "task " + std::to_string(id) + " was cancelled");
  // Without this the pool thread would stay at the latch and could never be joined.
  gate->count_down();
  closer.join();
  runtime.reset();
  // The flag is read only after the runtime is gone, so work started late by the released pool
  // thread would be noticed too.
  EXPECT_FALSE(ran);
}

TEST(Runtime, TaskNumbersArePositiveAndUnique) {
  Runtime runtime;
  std::set<TaskId> seen;
  for (int i = 0; i < 50; ++i) {
    // Alternating the two kinds of spawn shows that their numbers do not collide: a number given
    // out by both would fail the insert below.
    const TaskId id = i % 2 == 0 ? runtime.spawn([] {}) : runtime.spawn_blocking<int>([] { return 0; }, [](Result<int>) {});
    EXPECT_GT(id, 0u);
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  std::promise<TaskId> told;
  auto future = told.get_future();
  const TaskId id = runtime.spawn_with_number([&](TaskId self) { told.set_value(self); });
  EXPECT_EQ(get_within(future), id);
  EXPECT_FALSE(seen.contains(id));
}

TEST(Runtime, PoolGrowsSoThatBlockingWorkRunsSideBySide) {
  // Each of the works waits until all of them run: this finishes only if every one has a thread.
  constexpr int works = 6;
  RuntimeOptions options;
  options.runtime_threads = 1;
  Runtime runtime(options);
  std::latch all_running(works);
  std::atomic<int> finished{0};
  std::promise<void> done;
  auto future = done.get_future();
  for (int i = 0; i < works; ++i) {
    runtime.spawn_blocking<int>(
        [&] {
          all_running.arrive_and_wait();
          return 1;
        },
        [&](Result<int> outcome) {
          EXPECT_TRUE(outcome.ok());
          // Each continuation gets its own count from the atomic increment, so exactly one sees 6
          // and sets the promise. A second set_value would throw.
          if (++finished == works) done.set_value();
        });
  }
  get_within(future);
}

TEST(Runtime, WaitingForBlockingWorkLeavesTheRuntimeThreadFree) {
  // With one runtime thread, the blocking work can only finish if a task that runs after its
  // hand-over gets that runtime thread.
  RuntimeOptions options;
  options.runtime_threads = 1;
  Runtime runtime(options);
  std::promise<void> released;
  // A shared future can be copied into the work, which then keeps its own hold on the release
  // state.
  auto release = released.get_future().share();
  std::promise<std::string> done;
  auto future = done.get_future();
  runtime.spawn([&] {
    runtime.spawn_blocking<std::string>(
        [release] {
          release.wait();
          return std::string("after release");
        },
        [&](Result<std::string> outcome) { done.set_value(outcome.value()); });
  });
  runtime.spawn([&] { released.set_value(); });
  EXPECT_EQ(get_within(future), "after release");
}

TEST(Runtime, IdleBlockingThreadsAreReusedAndRetired) {
  RuntimeOptions options;
  options.runtime_threads = 1;
  // The keep-alive is shorter than the 30 ms pause below. Most rounds follow at once and can find
  // an idle thread, while the pauses after rounds 0, 5, 10 and 15 give it time to retire, so the
  // next round needs a new one.
  options.blocking_keep_alive = 20ms;
  Runtime runtime(options);
  for (int round = 0; round < 20; ++round) {
    std::promise<int> done;
    auto future = done.get_future();
    runtime.spawn_blocking<int>([round] { return round; }, [&](Result<int> outcome) { done.set_value(outcome.value()); });
    EXPECT_EQ(get_within(future), round);
    if (round % 5 == 0) std::this_thread::sleep_for(30ms);  // let the idle thread retire
  }
}

TEST(Runtime, GlobalRuntimeIsCreatedOnceOnFirstUse) {
  auto first = Runtime::global();
  auto second = Runtime::global();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
}

}  // namespace
}  // namespace tarsel::host
