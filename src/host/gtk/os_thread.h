// A joinable operating-system thread with a chosen stack size and name: the start-up thread
// that builds the application context needs 8 MiB, more than the default of some systems.
//
// Threading: create and join from the same thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pow/result.h"

namespace tarsel::host::gtk {

inline constexpr std::size_t kStartupStackBytes = 8u * 1024u * 1024u;

class OsThread {
 public:
  OsThread() = default;
  OsThread(OsThread&& other) noexcept;
  OsThread& operator=(OsThread&& other) noexcept;
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  ~OsThread();  // joins a thread that was not joined

  // Waits for the thread to end; false when there was none to wait for.
  bool join() noexcept;

 private:
  friend Result<OsThread> spawn_os_thread(std::size_t, std::string_view, std::function<void()>);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread. Fails with the system's description of its error.
[[nodiscard]] Result<OsThread> spawn_os_thread(std::size_t stack_bytes, std::string_view name,
                                               std::function<void()> body);

// The signature of spawn_os_thread, so that a test can make thread creation fail.
using ThreadSpawner = std::function<Result<OsThread>(std::size_t, std::string_view, std::function<void()>)>;

}  // namespace tarsel::host::gtk
