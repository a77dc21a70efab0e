// Encoding a command's result as its one answer and handing it to the host: texts as JSON
// strings, nothing as null, counts as digits, rates as floats (null when not finite), records as
// their finished JSON text; every error as a JSON string holding its text.
//
// Threading: callable from any thread; each request is answered exactly once by its owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/request.h"
#include "pow/result.h"

namespace tarsel::app {

// The finished JSON text of a record, handed to the reply unchanged.
struct JsonText {
  std::string text;
};

void reply_failure(const host::CommandRequest& request, std::string_view error);
void reply_result(const host::CommandRequest& request, const Result<std::string>& text);
void reply_result(const host::CommandRequest& request, const Status& status);
void reply_result(const host::CommandRequest& request, const Result<std::uint64_t>& number);
void reply_result(const host::CommandRequest& request, const Result<double>& rate);
void reply_result(const host::CommandRequest& request, const Result<JsonText>& record);

}  // namespace tarsel::app
