// The host's asynchronous runtime: a few runtime threads that run detached tasks, plus a pool of
// blocking threads that grows on demand for work that waits for a long time (joining the
// miner's workers, a timed benchmark). A task hands blocking work to the pool together with a
// continuation; the continuation runs on a runtime thread once the work has ended, so no runtime
// thread is held while the work blocks.
//
// Threading: every member may be called from any thread. The process-wide instance is created on
// first use by `global()` and lives until the process ends; tests may build private instances.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/request.h"
#include "pow/result.h"

namespace tarsel::host {

// Identifier of a task or of a piece of blocking work: positive and unique within the process.
using TaskId = std::uint64_t;

// Starts one operating-system thread running `body`; throws std::system_error when the system
// refuses. Replaceable so that tests can simulate a refusing system.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

[[nodiscard]] std::thread start_system_thread(std::function<void()> body);

// The failure texts of blocking work, exactly as the page receives them.
[[nodiscard]] std::string spawn_failure_text(std::string_view system_text);
[[nodiscard]] std::string panicked_text(TaskId id, std::optional<std::string_view> message);
[[nodiscard]] std::string cancelled_text(TaskId id);

struct RuntimeOptions {
  std::size_t runtime_threads = 2;
  std::size_t max_blocking_threads = 512;
  // An idle blocking thread ends after this long without work.
  std::chrono::milliseconds blocking_keep_alive{10'000};
  ThreadStarter start_thread = start_system_thread;
};

class Runtime {
 public:
  // Throws std::system_error when a runtime thread cannot be started (the threads already
  // started are stopped and joined first).
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down (see shutdown) and joins every thread; never call it from one of them.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, created on first use. Fails with the spawn failure text when its
  // threads cannot be started; a later call tries again.
  [[nodiscard]] static Result<Runtime*> global();

  // Runs `task` detached on a runtime thread and returns its number. An exception escaping the
  // task is swallowed: tasks answer their own faults.
  TaskId spawn(std::function<void()> task);
  // As spawn, with the task given its own number (for the texts of its faults).
  TaskId spawn_with_number(std::function<void(TaskId self)> task);

  // Runs `work` on a blocking-pool thread and then `done` with its outcome on a runtime thread.
  // When this throws (memory exhausted before the work was queued), `done` is never called;
  // otherwise `done` is called exactly once (again with the same outcome should it throw): with the work's value, or with the spawn failure text (the
  // pool had no idle thread and none could be started; the work does not run), the panicked
  // text (an exception escaped the work) or the cancelled text (the runtime shut down before
  // the work started). Returns the number of the blocking work.
  template <typename T>
  TaskId spawn_blocking(std::function<T()> work, std::function<void(Result<T>)> done);

  // Stops taking work: work not yet started is cancelled, running work is waited for, every
  // continuation still queued runs, then all threads are joined. Idempotent. Not to be called
  // from a thread of this runtime.
  void shutdown();

  [[nodiscard]] static TaskId next_task_id() noexcept;

 private:
  struct BlockingJob {
    TaskId id = 0;
    std::function<void()> run;                      // runs the work and posts the continuation
    std::function<void(std::string error)> reject;  // posts the continuation with a failure
  };

  void submit_blocking(BlockingJob job);
  void post(std::function<void()> continuation);
  void runtime_loop();
  void blocking_loop(std::uint64_t serial);
  void join_retired_locked(std::vector<std::thread>& out);

  RuntimeOptions options_;

  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::deque<std::function<void()>> tasks_;
  bool tasks_stopping_ = false;
  bool tasks_closed_ = false;  // runtime threads joined: continuations run in the poster
  std::vector<std::thread> runtime_threads_;

  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::deque<BlockingJob> blocking_queue_;
  std::size_t idle_blocking_ = 0;
  bool pool_stopping_ = false;
  std::uint64_t next_serial_ = 0;
  std::map<std::uint64_t, std::thread> blocking_threads_;
  std::vector<std::thread> retired_;  // ended idle threads, joined by the next caller

  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
};

namespace detail {

// The text of a fault caught as an exception_ptr, valid while the pointer lives.
inline std::optional<std::string_view> fault_message(const std::exception_ptr& fault) noexcept {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    return std::string_view(error.what());
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace detail

template <typename T>
TaskId Runtime::spawn_blocking(std::function<T()> work, std::function<void(Result<T>)> done) {
  const TaskId id = next_task_id();
  auto shared_done = std::make_shared<std::function<void(Result<T>)>>(std::move(done));
  // Hands `outcome` to the continuation on a runtime thread, exactly once. Under memory
  // exhaustion every step may fail: the outcome stays here until a post has taken it, and a
  // continuation that throws is run again with the same outcome (its answer goes through a
  // responder, which gives the first one only).
  auto deliver = [this, shared_done](Result<T> outcome) noexcept {
    std::shared_ptr<std::optional<Result<T>>> box;
    std::optional<Result<T>> pending(std::move(outcome));
    retry_until_done("the outcome of blocking work could not be handed on", [&] {
      if (!box) box = std::make_shared<std::optional<Result<T>>>(std::move(pending));
      post([shared_done, box]() noexcept {
        retry_until_done("the continuation of blocking work kept failing", [&] {
          if constexpr (std::is_copy_constructible_v<Result<T>>) {
            (*shared_done)(Result<T>(**box));
          } else {
            (*shared_done)(std::move(**box));
          }
        });
      });
    });
  };
  BlockingJob job;
  job.id = id;
  job.run = [id, work = std::move(work), deliver]() noexcept {
    std::optional<Result<T>> outcome;
    std::exception_ptr fault;
    try {
      outcome.emplace(work());
    } catch (...) {
      fault = std::current_exception();
    }
    if (!outcome) {
      retry_until_done("the fault of blocking work could not be reported", [&] {
        outcome.emplace(error_text(panicked_text(id, detail::fault_message(fault))));
      });
    }
    deliver(std::move(*outcome));
  };
  job.reject = [deliver](std::string error) noexcept {
    std::optional<Result<T>> outcome;
    retry_until_done("the failure of blocking work could not be reported",
                     [&] { outcome.emplace(error_text(std::string(error))); });
    deliver(std::move(*outcome));
  };
  submit_blocking(std::move(job));
  return id;
}

}  // namespace tarsel::host
