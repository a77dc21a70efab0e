// The host's own page for a window whose page stopped too often: a static text in the four
// languages of the app, with no script, telling the user that mining is stopped and to restart
// the program. It is compiled into the program from src/host/pages and served on the app's
// scheme, so it shows in the app's theme without anything loaded from elsewhere.
//
// Threading: pure functions over data fixed in the program; call from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/asset_responder.h"

namespace tarsel::host::gtk {

// Under the app's origin, at a path the page files cannot have (the embedder takes only ui/).
inline constexpr std::string_view kStoppedPagePath = "/_host/stopped.html";

[[nodiscard]] std::string stopped_page_address();

// True for the page's address, with or without a query or fragment.
[[nodiscard]] bool is_stopped_page_address(std::string_view address) noexcept;

// The language the page shows first: the first of the user's preferred languages (locale names
// such as "de_CH.UTF-8", or tags such as "fr-CH") that the app speaks, else Italian, as the app's
// page chooses.
[[nodiscard]] std::string_view stopped_page_language(std::span<const std::string> preferred) noexcept;

// The page, with `language` ("it", "en", "de" or "fr") shown first; nothing when the compiled-in
// page cannot be read (it always can, unless the build left it out).
[[nodiscard]] std::optional<AssetResponse> stopped_page_response(std::string_view language);

}  // namespace tarsel::host::gtk
