// SHA-256 (FIPS 180-4) for the build-time digests of the page scripts. Kept in the tool so the
// program itself needs no cryptography library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tarsel::embed {

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// Standard Base64 with "=" padding.
[[nodiscard]] std::string base64(std::span<const std::uint8_t> data);

}  // namespace tarsel::embed
