// Decoding of the standard Base64 alphabet (RFC 4648, section 4) for the driver's "bytes" lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarsel::driver {

// The decoded bytes, or nothing when the text is not Base64. Padding is optional; a padded text
// must have a length that is a multiple of four. White space is not allowed.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace tarsel::driver
