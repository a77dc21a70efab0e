// The host's handling of one page request, whatever carried it (the `ipc` scheme or a relayed
// script message): the invoke key, the permission check, and the routing to a host component
// or to the command callback. Kept free of GUI types so it can be tested without a window.
//
// Threading: `handle` runs on the main thread; the answers it starts may be given from any
// thread, since the transports' responders bring them back to the main loop themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/managed_state.h"
#include "host/permission_check.h"
#include "host/request.h"
#include "manifest/permission_table.h"

namespace tarsel::host::gtk {

// A request as the transport received it. `origin` comes from what the host knows about the
// sender (the Origin header, or the world the message came from), never from its payload.
struct IncomingRequest {
  std::string command;
  RequestArguments arguments;
  CallbackIds callbacks;
  std::string invoke_key;
  RequestOrigin origin;
  std::string window_label;
  std::string webview_label;
  std::shared_ptr<Responder> responder;
};

// One call routed to a host component: `command` is the part after "|"; `request` carries the
// full command text, the arguments and the responder. The component answers exactly once.
struct ComponentCall {
  std::string command;
  std::vector<std::uint64_t> command_scopes;
  CommandRequest request;
};
using ComponentHandler = std::function<void(ComponentCall call)>;
using ComponentMap = std::map<std::string, ComponentHandler, std::less<>>;

// Where the host writes its notices (standard error in the program).
using NoticeSink = std::function<void(std::string_view line)>;
void write_notice_to_stderr(std::string_view line);

enum class GateOutcome {
  dropped,  // wrong invoke key: nothing ran, and the request gets no answer
  taken,    // answered, or owned by whoever will answer
};

// `text` as a JSON string. Bytes that are not UTF-8 (a command name decoded from an `ipc`
// address can hold any) become U+FFFD instead of making the answer fail.
[[nodiscard]] std::string json_string(std::string_view text);

// A failure reply whose value is the JSON string `text`.
[[nodiscard]] CommandReply failure_reply(std::string_view text);
[[nodiscard]] std::string not_found_text(std::string_view command);

// C0 controls, DEL and the C1 controls (U+0080 to U+009F): never part of a command name or of
// an address the host passes on.
[[nodiscard]] bool has_control_characters(std::string_view text) noexcept;

class RequestGate {
 public:
  RequestGate(std::string invoke_key, const manifest::PermissionTable& permissions,
              const ManagedState& state, CommandHandler commands, ComponentMap components,
              NoticeSink notice = write_notice_to_stderr);

  GateOutcome handle(IncomingRequest request) const;

  // The invoke key test on its own, for transports that must decide before they can build a
  // request (an unreadable body is answered only when the key matched). Writes the notice.
  [[nodiscard]] bool admit_key(std::string_view given) const;

 private:
  std::string invoke_key_;
  const manifest::PermissionTable& permissions_;
  const ManagedState& state_;
  CommandHandler commands_;
  ComponentMap components_;
  NoticeSink notice_;
};

}  // namespace tarsel::host::gtk
