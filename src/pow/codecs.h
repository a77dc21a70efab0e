// The engine's text conversions: the page hands every number over as text and reads every
// digest back as text. Parsers return their value or one fixed Italian error text (which goes
// unchanged to the page); they never throw and never return a partial value.
// Pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pow/keccak.h"
#include "pow/result.h"

namespace tarsel::pow {

inline constexpr std::string_view text_value_too_long = "valore troppo lungo";
inline constexpr std::string_view text_bad_hex = "esadecimale non valido";
inline constexpr std::string_view text_bad_number = "numero non valido";
inline constexpr std::string_view text_number_too_big = "numero oltre 2^256";
inline constexpr std::string_view text_bad_nonce = "nonce non valido (0 .. 18446744073709551615)";

// Strips the Unicode White_Space characters (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of a UTF-8 text.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text) noexcept;

// Removes every leading lower-case "0x" ("0x0x12" gives "12"; "0X12" is left alone).
[[nodiscard]] std::string_view trim_hex_prefix(std::string_view text) noexcept;

// Fills `out` from hex text right-aligned (shorter texts read as if padded with leading '0').
// Returns an empty view on success, else the error text.
[[nodiscard]] std::string_view parse_hex_into(std::string_view text,
                                              std::span<std::uint8_t> out) noexcept;

// Exactly N bytes from hex text: white space trimmed, every leading "0x" removed, at most 2N
// digits. Used with N = 32 (challenge) and N = 20 (address).
template <std::size_t N>
[[nodiscard]] Result<std::array<std::uint8_t, N>> parse_hex_fixed(std::string_view text) {
  static_assert(N >= 1 && N <= 32, "parse_hex_into reads at most 32 bytes");
  std::array<std::uint8_t, N> bytes{};
  const std::string_view failure = parse_hex_into(text, bytes);
  if (!failure.empty()) return error_text(std::string(failure));
  return bytes;
}

// A decimal text (white space trimmed, digits only, empty is 0) as a 32-byte big-endian number
// below 2^256.
[[nodiscard]] Result<Bytes32> parse_u256_decimal(std::string_view text);

// A decimal text (white space trimmed, one optional leading '+') up to 2^64 − 1.
[[nodiscard]] Result<std::uint64_t> parse_u64_decimal(std::string_view text);

// "0x" and 64 lower-case hex digits, byte 0 first.
[[nodiscard]] std::string to_hex_prefixed(const Bytes32& bytes);

// Shortest decimal form: digits only, "0" for zero.
[[nodiscard]] std::string u64_decimal_text(std::uint64_t value);

// Keccak-256 of the text's UTF-8 bytes exactly as given (no trimming), as to_hex_prefixed.
[[nodiscard]] std::string keccak_text(std::string_view text);

// pow_digest of (challenge: 32-byte hex, address: 20-byte hex, nonce: u64 decimal) as
// to_hex_prefixed; the first failing text in that order is the answer.
[[nodiscard]] Result<std::string> pow_hash_text(std::string_view challenge,
                                                std::string_view address, std::string_view nonce);

}  // namespace tarsel::pow
