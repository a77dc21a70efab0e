// One thread that runs jobs in the order they came, with a bound on how many may wait: the
// keychain's operations go through one, so that a flood of calls can neither start a thread
// each nor pile up without limit.
//
// Threading: submit from any thread; jobs run on the worker's thread, one at a time. The
// destructor lets the queued jobs run, then joins the thread; never destroy from a job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarsel::host::gtk {

class SerialWorker {
 public:
  // `capacity`: jobs that may be queued or running at once (at least 1).
  explicit SerialWorker(std::size_t capacity);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `job` and returns true; returns false, and drops nothing already queued, when
  // `capacity` jobs are already there or the thread cannot be started (the job is not run).
  // The thread starts with the first job.
  [[nodiscard]] bool submit(std::function<void()> job);

 private:
  void loop();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarsel::host::gtk
