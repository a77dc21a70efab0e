/*
 * Starts a POSIX thread with a given stack size and keeps its handle in a move-only owner. The
 * name and body travel to the new thread in a heap object, and whoever holds the handle last waits
 * for the thread, by join or by the destructor.
 */
#include "host/gtk/os_thread.h"

#include <cstring>
#include <memory>
#include <utility>

namespace tarsel::host::gtk {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* data) {
  std::unique_ptr<Start> start(static_cast<Start*>(data));
  // Names are limited to 15 bytes on Linux; a longer one is cut, not refused.
  const std::string name = start->name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

OsThread::OsThread(OsThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

OsThread& OsThread::operator=(OsThread&& other) noexcept {
  if (this != &other) {
    // Blocks until the thread held so far has ended; overwriting its handle first would leave
    // nobody able to join it.
    join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

OsThread::~OsThread() { join(); }

bool OsThread::join() noexcept {
  if (!joinable_) return false;
  // Cleared before the wait, so a later call or the destructor cannot join the same handle twice.
  joinable_ = false;
  return pthread_join(handle_, nullptr) == 0;
}

Result<OsThread> spawn_os_thread(std::size_t stack_bytes, std::string_view name, std::function<void()> body) {
  pthread_attr_t attributes;
  int code = pthread_attr_init(&attributes);
  if (code != 0) return error_text(std::strerror(code));
  code = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (code != 0) {
    pthread_attr_destroy(&attributes);
    return error_text(std::strerror(code));
  }
  auto start = std::make_unique<Start>(Start{std::string(name), std::move(body)});
  OsThread thread;
  // The unique_ptr keeps ownership across this call, so a failure frees the object here. On
  // success the new thread frees it, perhaps before release() runs, which only forgets the
  // pointer.
  code = pthread_create(&thread.handle_, &attributes, thread_entry, start.get());
  pthread_attr_destroy(&attributes);
  if (code != 0) return error_text(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
  (void)start.release();  // the thread owns it now
  thread.joinable_ = true;
  return thread;
}

}  // namespace tarsel::host::gtk
