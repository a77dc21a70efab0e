// The request/reply interface between the window host and the command layer. The host turns
// each page request into a CommandRequest; whoever handles it answers exactly once through
// send_reply. No GUI types appear here, so the command layer can be driven without a window.
//
// Threading: requests are handed over on the host's main thread; send_reply may be called from
// any thread (the host's responder brings the answer back to the main loop itself).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The host's one-shot answer channel. Shared between the request and the host's own request
// handling (which answers a request the dispatcher declines).
using ResponderFn =
    std::function<void(std::string_view command, CommandReply reply, const CallbackIds& callbacks)>;

class Responder {
 public:
  explicit Responder(ResponderFn fn) : fn_(std::move(fn)) {}

  // Takes the function out under the mutex and calls it outside. Returns false when the
  // answer was already given (a programming fault of the caller; the second answer is dropped).
  bool respond(std::string_view command, CommandReply reply, const CallbackIds& callbacks) {
    std::optional<ResponderFn> fn;
    {
      const std::lock_guard lock(mutex_);
      fn.swap(fn_);
    }
    if (!fn || !*fn) return false;
    (*fn)(command, std::move(reply), callbacks);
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
