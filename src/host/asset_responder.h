// The answer to a page's request on the application's own asset scheme (tarsel://localhost),
// computed from the embedded page files alone. A pure function: the window host only wires it
// to its scheme handler and copies the answer into the platform's response.
//
// Threading: reads only the provider, which is immutable; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/asset_provider.h"

namespace tarsel::host {

// The application's own origin; pages served from it are local.
inline constexpr std::string_view kAppOrigin = "tarsel://localhost";

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // "Content-Type" first
  std::vector<std::uint8_t> body;

  // The value of the first header named `name` (ASCII case-insensitive), or empty.
  [[nodiscard]] std::string_view header(std::string_view name) const noexcept;
};

// Serves `address` (e.g. "tarsel://localhost/app.js?x=1"): the file it names, else
// "<path>.html", else "<path>/index.html", else the page skeleton; 500 with
// "asset not found: <path>" when even that is missing. Never sends a content-security policy.
[[nodiscard]] AssetResponse respond_to_asset_request(const manifest::AssetProvider& assets,
                                                     std::string_view address);

// The content type for a file: from its bytes when they carry a known signature, else from the
// key's extension, else "application/octet-stream".
[[nodiscard]] std::string_view content_type_for(std::string_view key,
                                                const std::vector<std::uint8_t>& bytes);

// Decodes percent escapes; byte sequences that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string percent_decode(std::string_view text);

// The bytes as UTF-8 text: every sequence that is not UTF-8 (stray continuation bytes, truncated
// or overlong sequences, surrogates, values beyond U+10FFFF) replaced by U+FFFD, one replacement
// per maximal ill-formed subpart, as Unicode recommends.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// True when utf8_lossy would leave the bytes as they are.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the well-formed UTF-8 sequence the bytes begin with; 0 when they begin with
// none, or are empty.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes) noexcept;

}  // namespace tarsel::host
