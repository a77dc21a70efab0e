// The per-launch invoke key: a secret that only the host's page bridge script knows, checked on
// every request from the page. 16 random bytes written as 20 characters of Z85 (ZeroMQ's
// base-85 alphabet: four bytes become five characters), which avoids quotes and backslashes so
// the key can sit in a script literal and in a request header as it is.
//
// Threading: pure functions; call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pow/result.h"

namespace tarsel::host::gtk {

inline constexpr std::size_t kInvokeKeyBytes = 16;
inline constexpr std::size_t kInvokeKeyLength = 20;

// Fills the buffer with bytes from the system's random source, or fails with a text naming the
// system's error. Replaceable so that tests can make the source fail.
using RandomSource = std::function<Status(std::span<std::uint8_t> out)>;

[[nodiscard]] Status system_random(std::span<std::uint8_t> out);

// Z85 of a length that is a multiple of four.
[[nodiscard]] std::string z85_encode(std::span<const std::uint8_t> bytes);

[[nodiscard]] Result<std::string> make_invoke_key(const RandomSource& random);

// Compares without an early exit, so the time taken does not tell how much of a guess was right.
[[nodiscard]] bool invoke_keys_equal(std::string_view expected, std::string_view given) noexcept;

}  // namespace tarsel::host::gtk
