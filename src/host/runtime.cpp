#include "host/runtime.h"

#include <atomic>
#include <system_error>

namespace tarsel::host {

namespace {

// Process-wide, so that numbers stay unique even when tests build runtimes of their own.
std::atomic<TaskId> task_counter{0};

// Writes the fault message between double quotes with the characters that would make the
// quoting ambiguous escaped.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += hex_digits[byte >> 4];
          out += hex_digits[byte & 0x0f];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::thread start_system_thread(std::function<void()> body) { return std::thread(std::move(body)); }

std::string spawn_failure_text(std::string_view system_text) {
  std::string text = "OS can't spawn worker thread: ";
  text += system_text;
  return text;
}

std::string panicked_text(TaskId id, std::optional<std::string_view> message) {
  std::string text = "task " + std::to_string(id) + " panicked";
  if (message) {
    text += " with message ";
    append_quoted(text, *message);
  }
  return text;
}

std::string cancelled_text(TaskId id) { return "task " + std::to_string(id) + " was cancelled"; }

TaskId Runtime::next_task_id() noexcept { return task_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

Runtime::Runtime(RuntimeOptions options) : options_(std::move(options)) {
  if (!options_.start_thread) options_.start_thread = start_system_thread;
  if (options_.runtime_threads == 0) options_.runtime_threads = 1;
  if (options_.max_blocking_threads == 0) options_.max_blocking_threads = 1;
  try {
    // The slots exist before any thread starts: a failed push_back would destroy a joinable one.
    runtime_threads_.reserve(options_.runtime_threads);
    for (std::size_t i = 0; i < options_.runtime_threads; ++i) {
      runtime_threads_.push_back(options_.start_thread([this] { runtime_loop(); }));
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

Result<Runtime*> Runtime::global() {
  // Deliberately never destroyed: tasks may still be running when the process ends.
  static std::mutex creation_mutex;
  static Runtime* instance = nullptr;
  const std::lock_guard lock(creation_mutex);
  if (instance == nullptr) {
    try {
      instance = new Runtime();
    } catch (const std::system_error& fault) {
      return error_text(spawn_failure_text(fault.code().message()));
    }
  }
  return instance;
}

TaskId Runtime::spawn(std::function<void()> task) {
  const TaskId id = next_task_id();
  post(std::move(task));
  return id;
}

TaskId Runtime::spawn_with_number(std::function<void(TaskId self)> task) {
  const TaskId id = next_task_id();
  post([id, task = std::move(task)] { task(id); });
  return id;
}

void Runtime::post(std::function<void()> continuation) {
  {
    const std::lock_guard lock(tasks_mutex_);
    if (!tasks_closed_) {
      tasks_.push_back(std::move(continuation));
      tasks_cv_.notify_one();
      return;
    }
  }
  // The runtime threads are gone (after shutdown): run it here rather than lose an answer.
  try {
    continuation();
  } catch (...) {
  }
}

void Runtime::runtime_loop() {
  std::unique_lock lock(tasks_mutex_);
  while (true) {
    tasks_cv_.wait(lock, [this] { return !tasks_.empty() || tasks_stopping_; });
    if (tasks_.empty()) return;  // stopping, and everything queued has run
    {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks answer their own faults; nothing here may end a runtime thread.
      }
    }  // the task's captures are released before the lock is taken again
    lock.lock();
  }
}

void Runtime::submit_blocking(BlockingJob job) {
  // Ended threads are joined on every way out, an exception's included.
  struct Joiner {
    std::vector<std::thread> threads;
    ~Joiner() {
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joiner;
  std::vector<std::thread>& to_join = joiner.threads;
  std::optional<BlockingJob> rejected;
  std::string reason;
  {
    const std::lock_guard lock(pool_mutex_);
    join_retired_locked(to_join);
    if (pool_stopping_) {
      reason = cancelled_text(job.id);
      rejected.emplace(std::move(job));
    } else {
      blocking_queue_.push_back(std::move(job));
      if (idle_blocking_ >= blocking_queue_.size()) {
        pool_cv_.notify_one();
      } else if (blocking_threads_.size() < options_.max_blocking_threads) {
        const std::uint64_t serial = ++next_serial_;
        // The thread's slot exists before the thread does: a thread started and then not
        // kept would end the process when its handle is dropped.
        auto slot = blocking_threads_.end();
        try {
          slot = blocking_threads_.emplace(serial, std::thread()).first;
          slot->second = options_.start_thread([this, serial] { blocking_loop(serial); });
        } catch (const std::system_error& fault) {
          if (slot != blocking_threads_.end()) blocking_threads_.erase(slot);
          rejected.emplace(std::move(blocking_queue_.back()));
          blocking_queue_.pop_back();
          reason = spawn_failure_text(fault.code().message());
        } catch (...) {
          // Memory ran out: the work is taken back, and the caller, not the continuation,
          // learns of it through the exception.
          if (slot != blocking_threads_.end()) blocking_threads_.erase(slot);
          blocking_queue_.pop_back();
          throw;
        }
      }
      // At the thread limit the work waits in the queue for the next free thread.
    }
  }
  if (rejected) rejected->reject(std::move(reason));
}

void Runtime::blocking_loop(std::uint64_t serial) {
  std::unique_lock lock(pool_mutex_);
  while (true) {
    if (!blocking_queue_.empty()) {
      {
        BlockingJob job = std::move(blocking_queue_.front());
        blocking_queue_.pop_front();
        lock.unlock();
        job.run();  // noexcept: the work's faults become its outcome
      }
      lock.lock();
      continue;
    }
    if (pool_stopping_) break;
    ++idle_blocking_;
    const bool woken = pool_cv_.wait_for(lock, options_.blocking_keep_alive, [this] {
      return !blocking_queue_.empty() || pool_stopping_;
    });
    --idle_blocking_;
    if (!woken) break;  // idle for the whole keep-alive time
  }
  // Hand our own handle to whoever joins next; shutdown may already have taken it.
  const auto self = blocking_threads_.find(serial);
  if (self != blocking_threads_.end()) {
    retired_.push_back(std::move(self->second));
    blocking_threads_.erase(self);
  }
}

void Runtime::join_retired_locked(std::vector<std::thread>& out) {
  for (auto& thread : retired_) out.push_back(std::move(thread));
  retired_.clear();
}

void Runtime::shutdown() {
  {
    const std::lock_guard lock(shutdown_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
  }

  std::deque<BlockingJob> cancelled;
  {
    const std::lock_guard lock(pool_mutex_);
    pool_stopping_ = true;
    cancelled.swap(blocking_queue_);
  }
  pool_cv_.notify_all();
  for (auto& job : cancelled) {
    std::string text;
    retry_until_done("a cancelled piece of blocking work could not be reported",
                     [&] { text = cancelled_text(job.id); });
    job.reject(std::move(text));
  }

  // Running work finishes and posts its continuation before its thread ends.
  std::vector<std::thread> pool_threads;
  {
    const std::lock_guard lock(pool_mutex_);
    for (auto& [serial, thread] : blocking_threads_) pool_threads.push_back(std::move(thread));
    blocking_threads_.clear();
    join_retired_locked(pool_threads);
  }
  for (auto& thread : pool_threads) {
    if (thread.joinable()) thread.join();
  }

  {
    const std::lock_guard lock(tasks_mutex_);
    tasks_stopping_ = true;
  }
  tasks_cv_.notify_all();
  for (auto& thread : runtime_threads_) {
    if (thread.joinable()) thread.join();
  }
  runtime_threads_.clear();

  std::deque<std::function<void()>> leftover;
  {
    const std::lock_guard lock(tasks_mutex_);
    tasks_closed_ = true;
    leftover.swap(tasks_);
  }
  for (auto& task : leftover) {
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace tarsel::host
