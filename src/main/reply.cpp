/*
 * Encodes command outcomes as JSON and sends them as the answer to the request. Each reply_result
 * overload gives reply_with the encoder for its value type, and failures of every type go through
 * reply_failure.
 */
#include "main/reply.h"

#include "main/json_writer.h"

namespace tarsel::app {

namespace {

template <typename T, typename Encode>
void reply_with(const host::CommandRequest& request, const Result<T>& result, Encode encode) {
  if (!result) {
    reply_failure(request, result.error());
    return;
  }
  // The text is complete before anything is sent, so an exception while encoding leaves the
  // request still unanswered.
  std::string json;
  encode(json, result.value());
  host::send_reply(request, host::CommandReply::ok(std::move(json)));
}

}  // namespace

void reply_failure(const host::CommandRequest& request, std::string_view error) {
  std::string json;
  // The error text is itself sent as a JSON string, so quotes inside it are escaped.
  write_json_string(json, error);
  host::send_reply(request, host::CommandReply::failure(std::move(json)));
}

void reply_result(const host::CommandRequest& request, const Result<std::string>& text) {
  reply_with(request, text, [](std::string& out, const std::string& value) { write_json_string(out, value); });
}

void reply_result(const host::CommandRequest& request, const Status& status) {
  reply_with(request, status, [](std::string& out, const Done&) { out += "null"; });
}

void reply_result(const host::CommandRequest& request, const Result<std::uint64_t>& number) {
  reply_with(request, number, [](std::string& out, std::uint64_t value) { write_json_u64(out, value); });
}

void reply_result(const host::CommandRequest& request, const Result<double>& rate) {
  // A rate that is not finite is still a success, answered with null.
  reply_with(request, rate, [](std::string& out, double value) { write_json_f64(out, value); });
}

void reply_result(const host::CommandRequest& request, const Result<JsonText>& record) {
  // Copied unchanged, so the text must already be valid JSON.
  reply_with(request, record, [](std::string& out, const JsonText& value) { out += value.text; });
}

}  // namespace tarsel::app
