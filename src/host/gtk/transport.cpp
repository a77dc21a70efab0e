#include "host/gtk/transport.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace tarsel::host::gtk {

Result<RequestArguments> arguments_from_body(std::string_view content_type, std::string body) {
  if (content_type.starts_with("application/octet-stream")) {
    return RequestArguments(RawBytes{std::vector<std::uint8_t>(body.begin(), body.end())});
  }
  if (body.empty()) return RequestArguments(nlohmann::json::object());
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return error_text("the request's arguments are not valid JSON");
  return RequestArguments(std::move(parsed));
}

std::optional<IncomingRequest> parse_relay_message(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto command = text_of("cmd");
  const auto success = text_of("callback");
  const auto error = text_of("error");
  const auto key = text_of("key");
  if (!command || !success || !error || !key) return std::nullopt;

  IncomingRequest request;
  request.command = *command;
  request.callbacks = CallbackIds{*success, *error};
  request.invoke_key = *key;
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
    request.arguments = *json;
  } else {
    return std::nullopt;
  }
  return request;
}

std::string relay_answer(const CommandReply& reply, const CallbackIds& callbacks) {
  const std::string& id = reply.success ? callbacks.success : callbacks.error;
  // reply.json is already the JSON text of one value: it goes in as it is.
  return std::string("{\"callback\":") + nlohmann::json(id).dump() + ",\"value\":" + reply.json + "}";
}

}  // namespace tarsel::host::gtk
