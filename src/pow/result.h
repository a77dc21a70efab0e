// A value or an error text. The engine reports every failure this way: the text travels
// unchanged to the page as the rejection of its command.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarsel {

struct ErrorText {
  std::string text;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(ErrorText error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] const std::string& error() const { return std::get<1>(state_).text; }

 private:
  std::variant<T, ErrorText> state_;
};

// For operations whose success carries no value.
struct Done {};
using Status = Result<Done>;

[[nodiscard]] inline ErrorText error_text(std::string text) { return ErrorText{std::move(text)}; }

}  // namespace tarsel
