#include "host/gtk/serial_worker.h"

#include <utility>

namespace tarsel::host::gtk {

SerialWorker::SerialWorker(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

SerialWorker::~SerialWorker() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SerialWorker::submit(std::function<void()> job) {
  const std::lock_guard lock(mutex_);
  if (stopping_ || jobs_.size() + running_ >= capacity_) return false;
  try {
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    jobs_.push_back(std::move(job));
  } catch (...) {
    return false;  // no thread (or no memory): refused like a full queue
  }
  wake_.notify_one();
  return true;
}

void SerialWorker::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;  // stopping, and every queued job has run
    {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job answers its own faults; the worker goes on.
      }
    }  // the job's captures are released before the lock is taken again
    lock.lock();
    --running_;
  }
}

}  // namespace tarsel::host::gtk
