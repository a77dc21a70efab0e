#include "host/gtk/transport.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/asset_responder.h"
#include "host/gtk/envelope_reader.h"
#include "host/gtk/web_policy.h"

namespace tarsel::host::gtk {

namespace {

using Json = nlohmann::json;

// The reader takes a NUL byte for the end of the text and would accept what came before it;
// no JSON text holds one (inside strings it must be escaped), so such a text is not JSON.
Json parse_json(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

struct Envelope {
  std::string command;
  CallbackIds callbacks;
  std::string key;
};

// All four texts are required: without the ids there is no callback to answer, and without the key
// the gate cannot admit the message. The texts are copied out, so `message` stays whole for its
// payload to be read later.
std::optional<Envelope> read_envelope(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto command = text_of("cmd");
  auto success = text_of("callback");
  auto error = text_of("error");
  auto key = text_of("key");
  if (!command || !success || !error || !key) return std::nullopt;
  return Envelope{std::move(*command), CallbackIds{std::move(*success), std::move(*error)}, std::move(*key)};
}

// The envelope of a message whose arguments will not be taken, to know whom to answer. Only
// its members are decoded; the rest is checked and passed over, so that this takes a few
// kilobytes whatever the message holds, and a message that is not JSON has no envelope, as
// when it is parsed. A lone surrogate escape (JSON.stringify writes them) reads as U+FFFD.
std::optional<Envelope> envelope_to_answer(std::string_view text) {
  static constexpr std::array<std::string_view, 4> names{"cmd", "callback", "error", "key"};
  auto texts = top_level_texts(text, names);
  if (!texts) return std::nullopt;
  std::vector<std::string>& t = *texts;
  return Envelope{std::move(t[0]), CallbackIds{std::move(t[1]), std::move(t[2])}, std::move(t[3])};
}

// The key travels with the refusal because the caller must check it before answering. The
// arguments are left unset.
RelayMessage refused(Envelope envelope, std::string why) {
  RelayMessage message;
  message.request.command = std::move(envelope.command);
  message.request.callbacks = std::move(envelope.callbacks);
  message.request.invoke_key = std::move(envelope.key);
  message.refusal = std::move(why);
  return message;
}

}  // namespace

struct BodyBudget::State {
  State(std::size_t l, std::function<void()> d, std::size_t t)
      : limit(l), on_drained(std::move(d)), drain_threshold(t) {}
  std::size_t limit;
  std::function<void()> on_drained;
  std::size_t drain_threshold;
  std::mutex mutex;
  std::size_t held = 0;
  bool worth_draining = false;
};

BodyBudget::BodyBudget(std::size_t limit, std::function<void()> on_drained, std::size_t drain_threshold)
    : state_(std::make_shared<State>(limit, std::move(on_drained), drain_threshold)) {}

std::size_t BodyBudget::in_flight() const noexcept {
  const std::lock_guard lock(state_->mutex);
  return state_->held;
}

BodyBudget::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyBudget::Lease::~Lease() { release(); }

bool BodyBudget::Lease::grow(std::size_t more) noexcept {
  if (!state_) return false;
  const std::lock_guard lock(state_->mutex);
  if (more > state_->limit - state_->held) return false;
  state_->held += more;
  bytes_ += more;
  if (bytes_ > state_->drain_threshold) state_->worth_draining = true;
  return true;
}

void BodyBudget::Lease::release() noexcept {
  if (!state_ || bytes_ == 0) return;
  bool drained = false;
  {
    const std::lock_guard lock(state_->mutex);
    state_->held -= bytes_;
    bytes_ = 0;
    drained = state_->held == 0 && state_->worth_draining;
    if (drained) state_->worth_draining = false;
  }
  if (drained && state_->on_drained) {
    try {
      state_->on_drained();
    } catch (...) {
      // Handing memory back is an optimisation; the bytes are counted back all the same.
    }
  }
}

// Decodes one time only: "/a%7Cb" gives "a|b", and "%2541" gives "%41". A plus sign stays a plus
// sign, and "/" alone gives an empty name, not a failure.
std::optional<std::string> command_from_ipc_path(std::string_view path) {
  if (!path.starts_with("/")) return std::nullopt;
  path.remove_prefix(1);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Two digits must follow: "%7" at the end fails, while "%7C" passes and gives 7 * 16 + 12 =
    // 124, the bar.
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = hex(path[i + 1]);
    const int low = hex(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string invalid_arguments_text() { return "the request's arguments are not valid JSON"; }

std::string unreadable_body_text() { return "the request body cannot be read"; }

std::string bodies_in_flight_text() {
  return "the host is already reading " + std::to_string(kMaxBodiesInFlight / (1024u * 1024u)) +
         " MiB of requests; this one was not taken, try again once those are answered";
}

Result<RequestArguments> arguments_from_body(std::string_view content_type, std::string body) {
  if (content_type.starts_with("application/octet-stream")) {
    return RequestArguments(RawBytes{std::vector<std::uint8_t>(body.begin(), body.end())});
  }
  if (body.empty()) return RequestArguments(Json::object());
  if (json_nesting_exceeds(body, kMaxArgumentDepth)) return error_text(too_deep_text());
  Json parsed = parse_json(body);
  if (parsed.is_discarded()) return error_text(invalid_arguments_text());
  return RequestArguments(std::move(parsed));
}

std::optional<RelayMessage> relay_refusal(std::string_view text, std::string why) {
  auto envelope = envelope_to_answer(text);
  if (!envelope) return std::nullopt;
  return refused(std::move(*envelope), std::move(why));
}

std::optional<RelayMessage> parse_relay_message(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return relay_refusal(text, unreadable_body_text());
  // The arguments sit two levels down: the message, then its payload.
  if (json_nesting_exceeds(text, kMaxArgumentDepth + 2)) return relay_refusal(text, too_deep_text());
  Json message = parse_json(text);
  if (message.is_discarded()) return relay_refusal(text, invalid_arguments_text());
  auto envelope = read_envelope(message);
  if (!envelope) return std::nullopt;

  RelayMessage out;
  IncomingRequest& request = out.request;
  request.command = std::move(envelope->command);
  request.callbacks = std::move(envelope->callbacks);
  request.invoke_key = std::move(envelope->key);
  const auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return std::nullopt;
  if (const auto bytes = payload->find("bytes"); bytes != payload->end()) {
    if (!bytes->is_array()) return std::nullopt;
    RawBytes raw;
    raw.bytes.reserve(bytes->size());
    for (const auto& item : *bytes) {
      if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return std::nullopt;
      raw.bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    request.arguments = std::move(raw);
  } else if (const auto json = payload->find("json"); json != payload->end()) {
    // Moved, never copied: copying a parsed value recurses once per level.
    request.arguments = std::move(*json);
  } else {
    return std::nullopt;
  }
  return out;
}

std::string reply_json_or_failure(const CommandReply& reply, bool& success) {
  success = reply.success;
  // Checks the encoding only; the text is not parsed again to prove that it is JSON.
  if (!reply.json.empty() && host::is_valid_utf8(reply.json)) return reply.json;
  if (reply.json.empty()) {
    success = false;
    return json_string("internal error: an answer without a value");
  }
  // Texts inside the value may hold any bytes; outside strings a JSON text is ASCII, so the
  // repaired text is still the same value with U+FFFD where the bytes were not UTF-8.
  return host::utf8_lossy(reply.json);
}

std::string relay_answer(const CommandReply& reply, const CallbackIds& callbacks) {
  bool success = false;
  // Must run before the id is chosen: an empty value turns `success` to false, and the answer then
  // goes to the error callback even if the reply claimed success.
  const std::string value = reply_json_or_failure(reply, success);
  const std::string& id = success ? callbacks.success : callbacks.error;
  // The value is already the JSON text of one value: it goes in as it is.
  return std::string("{\"callback\":") + json_string(id) + ",\"value\":" + value + "}";
}

}  // namespace tarsel::host::gtk
