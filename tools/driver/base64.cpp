/*
 * Decodes Base64 by cutting off checked padding, then feeding six bits per character into an
 * accumulator that gives up a byte once it holds eight; a character outside the alphabet ends it
 * with nothing.
 */
#include "base64.h"

#include <cstddef>

namespace tarsel::driver {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    if (text.size() % 4 != 0) return std::nullopt;
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    text.remove_suffix(padding);
  }
  // A last group of 2 or 3 characters yields 1 or 2 bytes; one alone has too few bits.
  if (text.size() % 4 == 1) return std::nullopt;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = sextet(c);
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // For "TQ", 19 and 16 make 1232; dropping the 4 spare bits gives 77, 'M'.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xffu));
    }
  }
  // The bits left over must be zero, so that every byte sequence has exactly one encoding.
  if ((accumulator & ((1u << bits) - 1u)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace tarsel::driver
