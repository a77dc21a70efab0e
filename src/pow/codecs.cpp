/*
 * Converts between the page's texts and the engine's binary values: hex to fixed-width bytes,
 * decimals to 64-bit or 256-bit numbers, and digests and counts back to text. The parsers first
 * trim Unicode white space, then read strictly and stop at the first character or size they cannot
 * accept. Hex input passes through parse_hex_into, whose error view parse_hex_fixed turns into a
 * Result. pow_hash_text chains the hex and decimal parsers and feeds their values to the digest.
 */
#include "pow/codecs.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace tarsel::pow {

namespace {

bool is_ascii_space(unsigned char c) noexcept { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Encoded lengths of the non-ASCII White_Space characters, by their UTF-8 bytes.
bool is_two_byte_space(unsigned char b0, unsigned char b1) noexcept {
  return b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0);  // U+0085, U+00A0
}

bool is_three_byte_space(unsigned char b0, unsigned char b1, unsigned char b2) noexcept {
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80;  // U+1680
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80;  // U+3000
  if (b0 != 0xE2) return false;
  if (b1 == 0x80) {
    return (b2 >= 0x80 && b2 <= 0x8A)             // U+2000..U+200A
           || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;  // U+2028, U+2029, U+202F
  }
  return b1 == 0x81 && b2 == 0x9F;  // U+205F
}

unsigned char byte_at(std::string_view text, std::size_t i) noexcept {
  return static_cast<unsigned char>(text[i]);
}

// Length of the white-space character that starts the text, 0 when there is none.
std::size_t leading_space(std::string_view t) noexcept {
  if (t.empty()) return 0;
  if (is_ascii_space(byte_at(t, 0))) return 1;
  // The size test must come before the byte reads: a text ending in a lone 0xC2 would otherwise be
  // read past its end.
  if (t.size() >= 2 && is_two_byte_space(byte_at(t, 0), byte_at(t, 1))) return 2;
  if (t.size() >= 3 && is_three_byte_space(byte_at(t, 0), byte_at(t, 1), byte_at(t, 2))) return 3;
  return 0;
}

// Length of the white-space character that ends the text, 0 when there is none. A lead byte
// (0xC2, 0xE1..0xE3) is never a continuation byte, so a match at the end is a whole character.
std::size_t trailing_space(std::string_view t) noexcept {
  const std::size_t n = t.size();
  if (n == 0) return 0;
  if (is_ascii_space(byte_at(t, n - 1))) return 1;
  if (n >= 2 && is_two_byte_space(byte_at(t, n - 2), byte_at(t, n - 1))) return 2;
  if (n >= 3 && is_three_byte_space(byte_at(t, n - 3), byte_at(t, n - 2), byte_at(t, n - 1))) {
    return 3;
  }
  return 0;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) noexcept {
  // Each pass cuts one whole character and measures again. An empty view measures 0, so a text of
  // white space alone ends both loops as an empty view.
  for (std::size_t k = leading_space(text); k != 0; k = leading_space(text)) text.remove_prefix(k);
  for (std::size_t k = trailing_space(text); k != 0; k = trailing_space(text)) text.remove_suffix(k);
  return text;
}

std::string_view trim_hex_prefix(std::string_view text) noexcept {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

std::string_view parse_hex_into(std::string_view text, std::span<std::uint8_t> out) noexcept {
  // Trimming comes first so that a prefix behind leading spaces is still found. White space
  // between the prefix and the digits stays and fails as bad hex.
  const std::string_view digits = trim_hex_prefix(trim_whitespace(text));
  const std::size_t width = 2 * out.size();
  if (digits.size() > width) return text_value_too_long;
  // The text is read as if '0' characters were put in front of it up to 2N characters.
  const std::size_t pad = width - digits.size();
  // With two output bytes, "abc" has pad 1 and reads as "0abc", giving 0x0A 0xBC. An empty text
  // reads as zeros throughout and succeeds.
  const auto char_at = [&](std::size_t p) { return p < pad ? '0' : digits[p - pad]; };
  std::array<std::uint8_t, 32> scratch{};  // nothing reaches `out` unless every pair is good
  // Keeps the loop and the final copy inside scratch when a caller passes a span wider than 32
  // bytes.
  if (out.size() > scratch.size()) return text_value_too_long;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const char first = char_at(2 * k);
    const int low = hex_value(char_at(2 * k + 1));
    if (low < 0) return text_bad_hex;
    // A '+' is accepted as the first character of a pair and counts as zero there. For two bytes
    // "+123" gives 0x01 0x23, but "+12" is padded to "0+12", which puts the '+' second and fails.
    if (first == '+') {
      scratch[k] = static_cast<std::uint8_t>(low);
      continue;
    }
    const int high = hex_value(first);
    if (high < 0) return text_bad_hex;
    scratch[k] = static_cast<std::uint8_t>(high * 16 + low);
  }
  std::copy_n(scratch.begin(), out.size(), out.begin());
  return {};
}

Result<Bytes32> parse_u256_decimal(std::string_view text) {
  Bytes32 value{};
  for (const char c : trim_whitespace(text)) {
    if (c < '0' || c > '9') return error_text(std::string(text_bad_number));
    unsigned carry = static_cast<unsigned>(c - '0');
    // Multiplies the whole number by ten and adds the digit, from the least significant byte
    // upwards. With 25 stored and digit 6, the last byte gets 256: it keeps 0 and carries 1 to the
    // next. The carry stays at 9 or less, since 255 * 10 + 9 is 2559.
    for (std::size_t i = value.size(); i-- > 0;) {
      const unsigned product = value[i] * 10U + carry;
      value[i] = static_cast<std::uint8_t>(product & 0xFFU);
      carry = product >> 8;
    }
    // A carry out of byte 0 means the value has reached 2^256. Leading zeros never cause one, so
    // the length of the text is not limited.
    if (carry != 0) return error_text(std::string(text_number_too_big));
  }
  return value;
}

Result<std::uint64_t> parse_u64_decimal(std::string_view text) {
  std::string_view digits = trim_whitespace(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" fails as well. Unlike parse_u256_decimal, an
  // empty text is an error here, not zero.
  if (digits.empty()) return error_text(std::string(text_bad_nonce));
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return error_text(std::string(text_bad_nonce));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because the unsigned product would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still passes and gives the largest u64, while a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return error_text(std::string(text_bad_nonce));
    value = value * 10 + digit;
  }
  return value;
}

std::string to_hex_prefixed(const Bytes32& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 + 2 * bytes.size());
  text += "0x";
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

std::string u64_decimal_text(std::uint64_t value) {
  std::array<char, 20> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;  // 20 characters hold every u64
  return std::string(buffer.data(), end);
}

std::string keccak_text(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  return to_hex_prefixed(keccak256(bytes));
}

Result<std::string> pow_hash_text(std::string_view challenge, std::string_view address,
                                  std::string_view nonce) {
  const auto challenge_bytes = parse_hex_fixed<32>(challenge);
  if (!challenge_bytes) return error_text(challenge_bytes.error());
  const auto address_bytes = parse_hex_fixed<20>(address);
  if (!address_bytes) return error_text(address_bytes.error());
  const auto nonce_value = parse_u64_decimal(nonce);
  if (!nonce_value) return error_text(nonce_value.error());
  return to_hex_prefixed(pow_digest(challenge_bytes.value(), address_bytes.value(), nonce_value.value()));
}

}  // namespace tarsel::pow
