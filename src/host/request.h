// The request/reply interface between the window host and the command layer. The host turns
// each page request into a CommandRequest; whoever handles it answers exactly once through
// send_reply. No GUI types appear here, so the command layer can be driven without a window.
//
// Threading: requests are handed over on the host's main thread; send_reply may be called from
// any thread (the host's responder brings the answer back to the main loop itself).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarsel::host {

class ManagedState;

// The page's promise callbacks, carried unchanged from the request to its answer.
struct CallbackIds {
  std::string success;
  std::string error;
};

// One answer. `json` is the JSON text of exactly one value; for failures of the nine engine
// commands it is always a JSON string holding the error text.
struct CommandReply {
  bool success = false;
  std::string json;

  [[nodiscard]] static CommandReply ok(std::string json_text) { return {true, std::move(json_text)}; }
  [[nodiscard]] static CommandReply failure(std::string json_text) {
    return {false, std::move(json_text)};
  }
};

struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using RequestArguments = std::variant<nlohmann::json, RawBytes>;

// Ends the process with one line on standard error when memory stays exhausted and an answer
// or a result could otherwise be lost. Allocates nothing.
[[noreturn]] inline void end_process_out_of_memory(const char* what) noexcept {
  static constexpr char prefix[] = "tarsel-miner: out of memory, ending the process: ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

// Runs `step` until it returns without an exception, pausing longer after each failure (an
// allocation that fails under memory pressure often succeeds a moment later); ends the process
// through end_process_out_of_memory when it keeps failing for about two seconds. `step` must
// be safe to repeat: it either completes or leaves nothing behind.
template <typename Step>
void retry_until_done(const char* what, Step&& step) noexcept {
  std::chrono::milliseconds pause{1};
  for (int attempt = 0; attempt < 12; ++attempt) {
    try {
      step();
      return;
    } catch (...) {
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(512)) pause *= 2;
  }
  end_process_out_of_memory(what);
}

// The host's one-shot answer channel. Shared between the request and the host's own request
// handling (which answers a request the dispatcher declines). A responder function either
// delivers the answer or throws without having delivered it.
using ResponderFn =
    std::function<void(std::string_view command, CommandReply reply, const CallbackIds& callbacks)>;

class Responder {
 public:
  explicit Responder(ResponderFn fn) : fn_(std::move(fn)) {}

  // Takes the function out under the mutex and calls it outside. Returns false when the
  // answer was already given (a programming fault of the caller; the second answer is dropped).
  // The reply is kept until the function has taken it: a function that throws (an allocation
  // that failed) is called again with the same reply, so the request is still answered once;
  // when that keeps failing the process ends with one line rather than leave the page waiting.
  bool respond(std::string_view command, CommandReply reply, const CallbackIds& callbacks) noexcept {
    std::optional<ResponderFn> fn;
    {
      const std::lock_guard lock(mutex_);
      fn.swap(fn_);
    }
    if (!fn || !*fn) return false;
    retry_until_done("a request could not be answered", [&] { (*fn)(command, CommandReply(reply), callbacks); });
    return true;
  }

  [[nodiscard]] bool answered() const {
    const std::lock_guard lock(mutex_);
    return !fn_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ResponderFn> fn_;
};

struct CommandRequest {
  std::string command;
  RequestArguments arguments;
  std::shared_ptr<Responder> responder;
  CallbackIds callbacks;
  std::string webview_label;
  const ManagedState* state = nullptr;  // the host's managed-state map, alive for the process
};

// Delivers the reply through the request's responder (exactly once per request).
inline bool send_reply(const CommandRequest& request, CommandReply reply) {
  return request.responder && request.responder->respond(request.command, std::move(reply), request.callbacks);
}

// The command callback: returns false (without answering) for a name it does not handle; the
// host then answers "Command <name> not found".
using CommandHandler = std::function<bool(CommandRequest request)>;

}  // namespace tarsel::host
