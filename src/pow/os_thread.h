// Operating-system threads for the engine: a thin owner of a POSIX thread, and the spawner
// through which every engine thread is started, so that a test (or the command layer's test
// driver) can make the system refuse a thread. Threads are unnamed; the stack size is chosen
// per thread (mining workers use 2 MiB, the benchmark the library default).
//
// Threading: an OsThread is owned by one thread at a time; a spawner is shared and immutable.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <pthread.h>

namespace tarsel::pow {

class OsThread {
 public:
  OsThread() noexcept = default;
  OsThread(OsThread&& other) noexcept;
  OsThread& operator=(OsThread&& other) noexcept;
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  // A thread that was never joined is detached: it ends by itself.
  ~OsThread();

  [[nodiscard]] bool joinable() const noexcept { return joinable_; }
  // Waits until the thread has ended. A body that ended through an exception is joined like
  // any other (the fault ended only that thread).
  void join() noexcept;

 private:
  friend class SystemThreadSpawner;
  explicit OsThread(pthread_t handle) noexcept : handle_(handle), joinable_(true) {}

  pthread_t handle_{};
  bool joinable_ = false;
};

// 0 selects the thread library's default stack size.
inline constexpr std::size_t default_stack_size = 0;
inline constexpr std::size_t mining_worker_stack_size = std::size_t{2} * 1024 * 1024;

class ThreadSpawner {
 public:
  virtual ~ThreadSpawner() = default;
  // Starts `body` on a new unnamed thread with the given stack size. Returns 0 with the new
  // thread in `thread`, or the system's error number (as pthread_create reports it) with
  // `thread` left as it was and `body` not run.
  [[nodiscard]] virtual int spawn(std::size_t stack_size, std::function<void()> body,
                                  OsThread& thread) const = 0;
};

class SystemThreadSpawner final : public ThreadSpawner {
 public:
  [[nodiscard]] int spawn(std::size_t stack_size, std::function<void()> body,
                          OsThread& thread) const override;
};

// The spawner that asks the operating system; shared by everything that takes the default.
[[nodiscard]] const std::shared_ptr<const ThreadSpawner>& system_thread_spawner();

// The system's description of an error number (strerror).
[[nodiscard]] std::string system_error_text(int error_number);

}  // namespace tarsel::pow
