// The one lock wrapper of the engine record. Each lock carries a damaged mark: when an
// operation leaves a guard through an internal fault (the guard is destroyed while an exception
// unwinds past it) the lock is marked before it is released, and from then on every acquisition
// answers an internal error text instead of handing out the guarded data, which may have been
// left half changed. The mark is never cleared.
//
// Threading: as the underlying mutex. The mark is set and tested while the lock is held.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "pow/result.h"

namespace tarsel::pow {

// The internal error text of an acquisition that finds the named lock damaged.
[[nodiscard]] std::string damaged_lock_text(std::string_view lock_name);

template <typename T, typename Mutex = std::mutex>
class MarkedLock {
 public:
  template <typename... Args>
  explicit MarkedLock(std::string_view name, Args&&... initial)
      : name_(name), value_(std::forward<Args>(initial)...) {}
  MarkedLock(const MarkedLock&) = delete;
  MarkedLock& operator=(const MarkedLock&) = delete;

  // Access to the guarded value while the lock is held; marks the lock if it dies unwinding.
  template <typename Held, typename Value>
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          held_(std::move(other.held_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // The mark is stored before `held_` (destroyed after this body) releases the mutex.
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->damaged_.store(true, std::memory_order_relaxed);
      }
    }

    [[nodiscard]] Value& operator*() const noexcept { return owner_->value_; }
    [[nodiscard]] Value* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class MarkedLock;
    Guard(MarkedLock& owner, Held held) noexcept
        : owner_(&owner), held_(std::move(held)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    MarkedLock* owner_;
    Held held_;
    int exceptions_at_entry_;
  };

  using ExclusiveGuard = Guard<std::unique_lock<Mutex>, T>;
  using SharedGuard = Guard<std::shared_lock<Mutex>, const T>;

  // The exclusive (for a reader-writer lock: the write) side.
  [[nodiscard]] Result<ExclusiveGuard> lock() {
    std::unique_lock<Mutex> held(mutex_);
    if (damaged_.load(std::memory_order_relaxed)) return error_text(damaged_lock_text(name_));
    return ExclusiveGuard(*this, std::move(held));
  }

  // The read side of a reader-writer lock.
  [[nodiscard]] Result<SharedGuard> lock_shared()
    requires std::is_same_v<Mutex, std::shared_mutex>
  {
    std::shared_lock<Mutex> held(mutex_);
    if (damaged_.load(std::memory_order_relaxed)) return error_text(damaged_lock_text(name_));
    return SharedGuard(*this, std::move(held));
  }

  [[nodiscard]] bool damaged() const noexcept { return damaged_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::string_view name() const noexcept { return name_; }

  // Test hook: an operation that holds the lock and ends through an internal fault, exactly as
  // a real one would (the mark comes from the guard, not from a setter).
  void damage_for_testing() {
    try {
      auto held = lock();
      throw std::runtime_error("injected internal fault");
    } catch (const std::runtime_error&) {
    }
  }

 private:
  std::string_view name_;
  Mutex mutex_;
  std::atomic<bool> damaged_{false};
  T value_;
};

}  // namespace tarsel::pow
