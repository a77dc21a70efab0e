// Taking one command argument by key from a request, converted to the wanted kind, with the
// argument error texts the page receives. The kinds are tags because a size and an unsigned
// 64-bit integer are the same C++ type here but carry different names in the texts.
//
// Threading: pure functions of the request; callable from the main thread or a runtime task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/request.h"
#include "pow/result.h"

namespace tarsel::app {

namespace arg {
struct Text {
  using value_type = std::string;
  static constexpr std::string_view name = "a string";
};
struct U64 {
  using value_type = std::uint64_t;
  static constexpr std::string_view name = "u64";
};
struct Usize {
  using value_type = std::size_t;
  static constexpr std::string_view name = "usize";
};
struct F64 {
  using value_type = double;
  static constexpr std::string_view name = "f64";
};
}  // namespace arg

// The argument `key` of `command`, or the full failure text
// "invalid args `key` for command `command`: <reason>".
template <typename Kind>
[[nodiscard]] Result<typename Kind::value_type> take_argument(const host::CommandRequest& request,
                                                              std::string_view command,
                                                              std::string_view key);

extern template Result<std::string> take_argument<arg::Text>(const host::CommandRequest&, std::string_view,
                                                             std::string_view);
extern template Result<std::uint64_t> take_argument<arg::U64>(const host::CommandRequest&, std::string_view,
                                                              std::string_view);
extern template Result<std::size_t> take_argument<arg::Usize>(const host::CommandRequest&, std::string_view,
                                                              std::string_view);
extern template Result<double> take_argument<arg::F64>(const host::CommandRequest&, std::string_view,
                                                       std::string_view);

// How a found JSON value is named in the texts: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"abc\"", "sequence", "map".
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

}  // namespace tarsel::app
