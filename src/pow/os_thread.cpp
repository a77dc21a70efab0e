/*
 * Starts, joins and detaches POSIX threads behind a handle that is either joinable or empty. The
 * spawner moves the body to the heap and passes it to pthread_create, and run_thread_body takes it
 * over on the new thread. The joinable_ flag decides what happens next: join and moving-from clear
 * it, so each started thread is joined or detached once.
 */
#include "pow/os_thread.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarsel::pow {

OsThread::OsThread(OsThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

OsThread& OsThread::operator=(OsThread&& other) noexcept {
  if (this != &other) {
    // Overwriting a joinable handle would lose the last way to release that thread. The self-check
    // above stops a self-move from detaching the thread it should keep.
    if (joinable_) pthread_detach(handle_);
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

OsThread::~OsThread() {
  if (joinable_) pthread_detach(handle_);
}

void OsThread::join() noexcept {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

namespace {

// A fault that escapes a thread's body ends that thread only, never the process.
void* run_thread_body(void* raw) noexcept {
  // Taking ownership first means the body and its captures are destroyed on this thread, even when
  // the body throws.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  try {
    (*body)();
  } catch (...) {
  }
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() noexcept { ok_ = pthread_attr_init(&attr_) == 0; }
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t* get() noexcept { return &attr_; }
  [[nodiscard]] bool ok() const noexcept { return ok_; }

 private:
  pthread_attr_t attr_{};
  bool ok_ = false;
};

}  // namespace

int SystemThreadSpawner::spawn(std::size_t stack_size, std::function<void()> body,
                               OsThread& thread) const {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle{};
  int rc = 0;
  if (stack_size == default_stack_size) {
    rc = pthread_create(&handle, nullptr, &run_thread_body, owned.get());
  } else {
    ThreadAttributes attributes;
    if (!attributes.ok()) return ENOMEM;
    rc = pthread_attr_setstacksize(attributes.get(), stack_size);
    if (rc == 0) rc = pthread_create(&handle, attributes.get(), &run_thread_body, owned.get());
  }
  if (rc != 0) return rc;
  // The thread may already have run and freed its body, so the pointer is dropped without being
  // read. On the error returns above, owned still frees it.
  owned.release();  // the new thread owns its body now
  thread = OsThread(handle);
  return 0;
}

const std::shared_ptr<const ThreadSpawner>& system_thread_spawner() {
  static const std::shared_ptr<const ThreadSpawner> spawner =
      std::make_shared<const SystemThreadSpawner>();
  return spawner;
}

std::string system_error_text(int error_number) {
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text);
}

}  // namespace tarsel::pow
