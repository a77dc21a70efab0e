/*
 * Turns values into JSON text by appending to a string the caller owns. Both float writers start
 * from shortest_digits, which splits a finite double into sign, digits and decimal point position,
 * and differ only in how they lay these out. JsonObjectWriter puts keys and punctuation around the
 * value writers and nests by opening a second writer on the same buffer, so an inner object has to
 * be closed before the outer one goes on.
 */
#include "main/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

#include "host/asset_responder.h"

namespace tarsel::app {

namespace {

// A finite double as its shortest round-trip digits: value = 0.digits × 10^point, sign apart.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zeros except for zero itself ("0")
  int point = 0;       // digits before the decimal point (may be <= 0 or > digits.size())
};

// Takes finite values only; both callers deal with NaN and the infinities first. 2.5 is printed as
// "2.5e+00" and gives digits "25" with point 1, while 0.001 is printed as "1e-03" and gives "1"
// with point -2.
ShortestDigits shortest_digits(double value) {
  // The longest shortest form of a double has 24 characters (sign, 17 digits, dot, e, exponent
  // sign, three exponent digits), so 64 leaves ample room.
  char buffer[64];
  // Scientific notation without a precision is the shortest form that reads back exactly.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  ShortestDigits result;
  if (error != std::errc{}) return result;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t i = 0;
  if (text[i] == '-') {
    result.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') result.digits += text[i];
  }
  int exponent = 0;
  if (i < text.size()) {
    ++i;  // 'e'
    const char* first = text.data() + i;
    // std::from_chars accepts a minus sign but no plus; with the plus left in place nothing would
    // be parsed and the exponent would stay 0.
    if (*first == '+') ++first;
    std::from_chars(first, text.data() + text.size(), exponent);
  }
  // Scientific form has one digit before its decimal point and 0.digits has none, hence the shift
  // by one.
  result.point = exponent + 1;
  return result;
}

void append_zeros(std::string& out, int count) {
  // The guard matters because a negative count cast to size_t would become a huge length.
  if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  // Bytes that are not UTF-8 would make the whole answer unreadable as JSON, so any non-ASCII
  // text goes through the host's lossy conversion first (one U+FFFD per maximal ill-formed
  // subpart); plain ASCII, the common case, is written as it is.
  std::string repaired;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    repaired = host::utf8_lossy(text);
    // The view now points into repaired, which is declared outside this block so that it lives
    // through the loop below.
    text = repaired;
  }
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out += hex_digits[byte >> 4];
          out += hex_digits[byte & 0x0f];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

void write_json_u64(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no look.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_json_f64(std::string& out, double value) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  if (d.negative) out += '-';
  const int length = static_cast<int>(d.digits.size());
  const int point = d.point;
  const int trailing = point - length;  // value = digits × 10^trailing
  // Whole numbers of up to 16 digits. 1000000 has digits "1" and point 7, so six zeros and ".0"
  // follow; zero has digits "0" and point 1 and becomes "0.0". 1e16 has point 17 and falls through
  // to the exponent form.
  if (trailing >= 0 && point <= 16) {
    out += d.digits;
    append_zeros(out, trailing);
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small fractions down to 0.00001, whose point is -4 and which therefore gets four zeros after
    // "0.". 0.000001 has point -5 and is written 1e-6.
    out += "0.";
    append_zeros(out, -point);
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    // Taking one off undoes the shift made in shortest_digits: 1.5e-7 has digits "15" and point
    // -6, which gives 1.5e-7 again.
    out += std::to_string(point - 1);
  }
}

std::string plain_shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const ShortestDigits d = shortest_digits(value);
  std::string out;
  if (d.negative) out += '-';
  const int length = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    append_zeros(out, -d.point);
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    // For 2^64 there are 17 digits and point 20, so three zeros fill the places up to the decimal
    // point. The output grows with the magnitude: 1e308 takes 309 characters.
    append_zeros(out, d.point - length);
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

// Only a reference to the buffer is kept, so the string must outlive the writer.
JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

void JsonObjectWriter::begin_member(std::string_view key) {
  // The flag belongs to one writer, which is why each nested object starts without a comma.
  if (has_member_) out_ += ',';
  has_member_ = true;
  write_json_string(out_, key);
  out_ += ':';
}

void JsonObjectWriter::write_bool_field(std::string_view key, bool value) {
  begin_member(key);
  out_ += value ? "true" : "false";
}

void JsonObjectWriter::write_u64_field(std::string_view key, std::uint64_t value) {
  begin_member(key);
  write_json_u64(out_, value);
}

void JsonObjectWriter::write_f64_field(std::string_view key, double value) {
  begin_member(key);
  write_json_f64(out_, value);
}

void JsonObjectWriter::write_text_field(std::string_view key, std::string_view value) {
  begin_member(key);
  write_json_string(out_, value);
}

void JsonObjectWriter::write_threads_field(std::uint64_t threads) { write_u64_field("threads", threads); }

void JsonObjectWriter::write_per_thread(std::span<const double> rates) {
  begin_member("per_thread");
  out_ += '[';
  bool first = true;
  for (const double rate : rates) {
    if (!first) out_ += ',';
    first = false;
    // A rate that is not finite becomes null instead of being dropped, so later entries keep their
    // index.
    write_json_f64(out_, rate);
  }
  out_ += ']';
}

void JsonObjectWriter::write_found_list(std::span<const pow::FoundSolution> found) {
  begin_member("found");
  out_ += '[';
  bool first = true;
  for (const auto& solution : found) {
    if (!first) out_ += ',';
    first = false;
    // A fresh writer on the same buffer appends this entry in place, right after the comma.
    JsonObjectWriter entry(out_);
    entry.write_u64_field("job", solution.job);
    entry.write_text_field("nonce", solution.nonce);
    entry.write_text_field("hash", solution.hash);
    entry.close();
  }
  out_ += ']';
}

// No destructor does this; a writer that is not closed leaves its object without the final brace.
void JsonObjectWriter::close() { out_ += '}'; }

}  // namespace tarsel::app
