// What the two transports of page requests carry, turned into the host's request: the body of
// an `ipc` POST (JSON, or raw bytes when sent as application/octet-stream), and a message that
// the relay passed on (JSON text with the command, the callback ids, the key and the payload).
// Free of GUI types so that malformed input can be tested without a window. Both transports
// refuse the same input with the same texts: arguments that are not JSON, and arguments
// nested deeper than kMaxArgumentDepth.
//
// Threading: pure functions; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/gtk/request_gate.h"
#include "pow/result.h"

namespace tarsel::host::gtk {

[[nodiscard]] std::string invalid_arguments_text();

// The command name of an `ipc` address from its path ("/" and the percent-encoded name),
// decoded into whatever bytes it holds, NUL and controls included: the gate answers a name
// that no command has. Nothing when the path is not of that form.
[[nodiscard]] std::optional<std::string> command_from_ipc_path(std::string_view path);

// The arguments of an `ipc` request from its Content-Type and body. An empty JSON body counts
// as an empty object; a body that is not JSON, or nests too deeply, fails with a text for the
// page.
[[nodiscard]] Result<RequestArguments> arguments_from_body(std::string_view content_type, std::string body);

// A relayed message: the request it describes, without origin, labels or responder (the host
// adds those from what it knows). When the envelope could be read but the arguments could not
// be taken, `refusal` holds the text to answer with (once the key has been checked).
struct RelayMessage {
  IncomingRequest request;
  std::optional<std::string> refusal;
};

// Nothing when the message is not one the relay writes (no envelope to answer to).
[[nodiscard]] std::optional<RelayMessage> parse_relay_message(std::string_view text);

// The text the relay hands back to the bridge: which callback to call and with what value.
// Always valid JSON in UTF-8, whatever bytes the reply or the ids hold.
[[nodiscard]] std::string relay_answer(const CommandReply& reply, const CallbackIds& callbacks);

// The last resort for a reply whose text is not one JSON value: the page gets this failure.
[[nodiscard]] std::string reply_json_or_failure(const CommandReply& reply, bool& success);

}  // namespace tarsel::host::gtk
