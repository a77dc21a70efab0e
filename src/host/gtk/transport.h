// What the two transports of page requests carry, turned into the host's request: the body of
// an `ipc` POST (JSON, or raw bytes when sent as application/octet-stream), and a message that
// the relay passed on (JSON text with the command, the callback ids, the key and the payload).
// Free of GUI types so that malformed input can be tested without a window.
//
// Threading: pure functions; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/gtk/request_gate.h"
#include "pow/result.h"

namespace tarsel::host::gtk {

// The arguments of an `ipc` request from its Content-Type and body. An empty JSON body counts
// as an empty object; a body that is not JSON fails with a text for the page.
[[nodiscard]] Result<RequestArguments> arguments_from_body(std::string_view content_type, std::string body);

// The request a relayed message describes, without origin, labels or responder (the host adds
// those from what it knows). Nothing when the message is not one the relay writes.
[[nodiscard]] std::optional<IncomingRequest> parse_relay_message(std::string_view text);

// The text the relay hands back to the bridge: which callback to call and with what value.
[[nodiscard]] std::string relay_answer(const CommandReply& reply, const CallbackIds& callbacks);

}  // namespace tarsel::host::gtk
