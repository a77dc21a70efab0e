/*
 * Pulls one named argument out of a request's payload and turns it into a C++ value, or into an
 * error text saying what was wrong. take_argument first looks the key up with find_member, then
 * hands the JSON value to the convert specialization chosen by Kind. Nothing here throws on a
 * wrong type by design: each failure travels back as the error side of a Result, worded by
 * argument_error. The code keeps no state, and the looked-up value is a pointer into the request,
 * so the request must outlive the call.
 */
#include "main/arguments.h"

#include <variant>

#include "main/json_writer.h"

namespace tarsel::app {

namespace {

// Wraps every failure in the same frame: key url, command open and reason R give "invalid args
// `url` for command `open`: R".
ErrorText argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return error_text(std::move(text));
}

std::string invalid_type(const nlohmann::json& found, std::string_view wanted) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(wanted);
}

// The member value for `key`, or the reason why there is none.
Result<const nlohmann::json*> find_member(const host::CommandRequest& request, std::string_view command,
                                          std::string_view key) {
  // The byte alternative is ruled out first because std::get below would throw on it.
  if (std::holds_alternative<host::RawBytes>(request.arguments)) {
    return argument_error(command, key,
                          "command " + std::string(command) + " expected a value for key " + std::string(key) +
                              " but the IPC call used a bytes payload");
  }
  const auto& arguments = std::get<nlohmann::json>(request.arguments);
  // An array, null or other non-object payload has no members and ends in the missing-key error. A
  // key that is present with the value null counts as found, so convert reports it as a wrong type
  // instead.
  if (arguments.is_object()) {
    const auto member = arguments.find(key);
    if (member != arguments.end()) return &*member;
  }
  return argument_error(command, key,
                        "command " + std::string(command) + " missing required key " + std::string(key));
}

// Declared without a body: a new Kind needs its own specialization here and an instantiation at
// the end of the file.
template <typename Kind>
Result<typename Kind::value_type> convert(const nlohmann::json& value, std::string_view command,
                                          std::string_view key);

template <>
Result<std::string> convert<arg::Text>(const nlohmann::json& value, std::string_view command,
                                       std::string_view key) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return argument_error(command, key, invalid_type(value, arg::Text::name));
}

// nlohmann/json keeps non-negative integers as unsigned, negative ones as signed, and turns
// integers outside both 64-bit ranges into floats; only the first two are integers here.
template <typename Kind>
Result<std::uint64_t> convert_unsigned(const nlohmann::json& value, std::string_view command,
                                       std::string_view key) {
  // Must come before the is_number_integer test, which is also true for unsigned values:
  // 18446744073709551615 read as int64_t would become -1 and be refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    // Reached by JSON values built in C++ from a signed int, which stay signed even when they are
    // not negative.
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    return argument_error(command, key,
                          "invalid value: " + describe_json_value(value) + ", expected " + std::string(Kind::name));
  }
  // Floats end here too, even whole ones such as 5.0, because nothing is rounded or truncated to
  // fit.
  return argument_error(command, key, invalid_type(value, Kind::name));
}

template <>
Result<std::uint64_t> convert<arg::U64>(const nlohmann::json& value, std::string_view command,
                                        std::string_view key) {
  return convert_unsigned<arg::U64>(value, command, key);
}

template <>
Result<std::size_t> convert<arg::Usize>(const nlohmann::json& value, std::string_view command,
                                        std::string_view key) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "usize is 64 bits on the supported platforms");
  auto result = convert_unsigned<arg::Usize>(value, command, key);
  // The two Result types may differ even at equal width, so the error is wrapped anew and the
  // value cast.
  if (!result) return error_text(result.error());
  return static_cast<std::size_t>(result.value());
}

template <>
Result<double> convert<arg::F64>(const nlohmann::json& value, std::string_view command, std::string_view key) {
  // Integers are accepted for a floating-point argument, but above 2^53 they may round:
  // 9007199254740993 becomes 9007199254740992.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return argument_error(command, key, invalid_type(value, arg::F64::name));
}

}  // namespace

// Supplies the "found" half of the type and value errors. Scalars show their value, while
// containers give just their kind, which keeps the text short for large payloads.
std::string describe_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return "null";
    case Type::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_float:
      return "floating point `" + plain_shortest_decimal(value.get<double>()) + "`";
    case Type::string:
      return "string \"" + value.get_ref<const std::string&>() + "\"";
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
  }
  // The switch has no default, so this return covers a type value outside the listed cases.
  return "null";
}

template <typename Kind>
Result<typename Kind::value_type> take_argument(const host::CommandRequest& request, std::string_view command,
                                                std::string_view key) {
  auto member = find_member(request, command, key);
  if (!member) return error_text(member.error());
  return convert<Kind>(*member.value(), command, key);
}

// The template body lives in this source file, so other files can link against just the kinds
// instantiated here.
template Result<std::string> take_argument<arg::Text>(const host::CommandRequest&, std::string_view,
                                                      std::string_view);
template Result<std::uint64_t> take_argument<arg::U64>(const host::CommandRequest&, std::string_view,
                                                       std::string_view);
template Result<std::size_t> take_argument<arg::Usize>(const host::CommandRequest&, std::string_view,
                                                       std::string_view);
template Result<double> take_argument<arg::F64>(const host::CommandRequest&, std::string_view,
                                                std::string_view);

}  // namespace tarsel::app
