/*
 * Makes the key in two steps, random bytes and then their text form, and compares a presented key
 * against it. An error from the random source is handed on in place of a key, so a caller never
 * gets one built from a partly filled buffer.
 */
#include "host/gtk/invoke_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tarsel::host::gtk {

namespace {
constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}  // namespace

Status system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from filled until the whole span is written.
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return error_text(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return Done{};
}

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // The first byte is the highest, and the digits come out last to first. Bytes 0, 0, 0, 86 make
    // 86 = 1 * 85 + 1, written "00011". Five digits suffice because 85^5 exceeds 2^32.
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char group[5];
    for (int k = 4; k >= 0; --k) {
      group[k] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    text.append(group, 5);
  }
  return text;
}

Result<std::string> make_invoke_key(const RandomSource& random) {
  std::array<std::uint8_t, kInvokeKeyBytes> bytes{};
  const Status status = random(bytes);
  if (!status) return error_text(status.error());
  std::string key = z85_encode(bytes);
  bytes.fill(0);
  return key;
}

bool invoke_keys_equal(std::string_view expected, std::string_view given) noexcept {
  // Equal lengths also keep given[i] in range below.
  if (expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(expected[i]) ^
                                              static_cast<unsigned char>(given[i])));
  }
  return diff == 0;
}

}  // namespace tarsel::host::gtk
