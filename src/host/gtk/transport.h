// What the two transports of page requests carry, turned into the host's request: the body of
// an `ipc` POST (JSON, or raw bytes when sent as application/octet-stream), and a message that
// the relay passed on (JSON text with the command, the callback ids, the key and the payload).
// Free of GUI types so that malformed input can be tested without a window. Both transports
// refuse the same input with the same texts: arguments that are not JSON, and arguments
// nested deeper than kMaxArgumentDepth.
//
// The body budget bounds the bytes of all requests being read and parsed at once.
//
// Threading: pure functions; call from any thread. A BodyBudget and its leases may be used
// from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/gtk/request_gate.h"
#include "pow/result.h"

namespace tarsel::host::gtk {

// The largest `ipc` body, and the largest relayed message, that the host reads; a larger one
// is refused unparsed.
inline constexpr std::size_t kMaxRequestBody = 64u * 1024u * 1024u;

// The most bytes of request bodies (and relayed messages) held at once between their arrival
// and the hand-over of their arguments: beyond it a request is refused at once, so a flood
// cannot hold the memory of many large bodies and their parsed values together.
inline constexpr std::size_t kMaxBodiesInFlight = 256u * 1024u * 1024u;

[[nodiscard]] std::string invalid_arguments_text();

// The refusal of a body that could not be read, or that is larger than kMaxRequestBody.
[[nodiscard]] std::string unreadable_body_text();

// The refusal of a request that arrived while kMaxBodiesInFlight bytes were already held.
[[nodiscard]] std::string bodies_in_flight_text();

// Counts the bytes of the request bodies the host holds. Each request holds a lease that grows
// as its body arrives and gives its bytes back when it is dropped. `on_drained` runs (on the
// thread that dropped the last lease, outside the budget's lock) each time the count falls
// back to zero after a lease held more than `drain_threshold` bytes: the moment to hand freed
// memory back to the system.
class BodyBudget {
  struct State;

 public:
  explicit BodyBudget(std::size_t limit = kMaxBodiesInFlight, std::function<void()> on_drained = {},
                      std::size_t drain_threshold = kMaxRequestBody / 4);

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // Counts `more` bytes for this request; false (and nothing counted) when the budget's
    // limit would be passed.
    [[nodiscard]] bool grow(std::size_t more) noexcept;
    [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }

   private:
    friend class BodyBudget;
    explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  // A lease of no bytes yet.
  [[nodiscard]] Lease lease() const { return Lease(state_); }
  [[nodiscard]] std::size_t in_flight() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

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

// Nothing when the message is not one the relay writes (no envelope to answer to). A text
// longer than `max_bytes` is refused as the ipc scheme refuses such a body, without being
// parsed: its envelope is read as relay_refusal reads it.
[[nodiscard]] std::optional<RelayMessage> parse_relay_message(std::string_view text,
                                                              std::size_t max_bytes = kMaxRequestBody);

// A relayed message refused with `why` whatever its arguments. Only the envelope's members are
// decoded; every other value is checked as it is passed over but not kept, so this holds a few
// kilobytes besides the envelope's own texts whatever the message holds, and a text that the
// parser would not take whole (not JSON, cut short) has no envelope here either. A lone
// surrogate escape in the envelope reads as U+FFFD. Nothing when there is no envelope.
[[nodiscard]] std::optional<RelayMessage> relay_refusal(std::string_view text, std::string why);

// The text the relay hands back to the bridge: which callback to call and with what value.
// UTF-8 whatever bytes the reply or the ids hold (bytes that are not UTF-8 become U+FFFD); it
// is valid JSON when the reply's text is a JSON value, as every producer of replies writes
// (an empty reply becomes a failure with a text of its own).
[[nodiscard]] std::string relay_answer(const CommandReply& reply, const CallbackIds& callbacks);

// The reply's text for the page, repaired into UTF-8 as relay_answer says; a reply with no
// text at all becomes a failure of its own, since the page must get some value.
[[nodiscard]] std::string reply_json_or_failure(const CommandReply& reply, bool& success);

}  // namespace tarsel::host::gtk
