// The compact JSON writer of the command answers: values and object members appended straight
// into one growable text buffer, keys in the order the caller writes them, no tree built first.
// Floats are written in their shortest round-trip form and always read back as floats (0.0,
// 1000000.0, 2.5, 1e16); a value that is not finite is written null.
//
// Threading: plain functions on a caller-owned buffer; no shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pow/miner.h"

namespace tarsel::app {

// A JSON string: quote, backslash and the control characters escaped, everything else
// (non-ASCII included) copied as UTF-8. Bytes that are not UTF-8 never reach the output: each
// maximal ill-formed subpart becomes one U+FFFD, so the result is always valid JSON.
void write_json_string(std::string& out, std::string_view text);
void write_json_u64(std::string& out, std::uint64_t value);
void write_json_f64(std::string& out, double value);

// The shortest decimal digits that read back as `value`, in plain positional form without an
// exponent and without an added fraction: 2.5 → "2.5", 2^64 → "18446744073709552000",
// 3.0 → "3", 1e-7 → "0.0000001". Used where a float is described in a message.
[[nodiscard]] std::string plain_shortest_decimal(double value);

// Writes one object: the opening brace at construction, a comma before every member but the
// first, the closing brace at close().
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out);

  void write_bool_field(std::string_view key, bool value);
  void write_u64_field(std::string_view key, std::uint64_t value);
  void write_f64_field(std::string_view key, double value);
  void write_text_field(std::string_view key, std::string_view value);
  void write_threads_field(std::uint64_t threads);
  void write_per_thread(std::span<const double> rates);
  void write_found_list(std::span<const pow::FoundSolution> found);
  void close();

 private:
  void begin_member(std::string_view key);

  std::string& out_;
  bool has_member_ = false;
};

}  // namespace tarsel::app
