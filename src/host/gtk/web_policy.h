// What the window lets its web view show and what text it hands to the page: the verdict on a
// navigation (only the app's own pages stay in the main frame; a person's links to the system's
// browser go to the opener; everything else is refused), the repair of texts that are not
// UTF-8 before they reach JSON, and the nesting bound on request arguments.
//
// Threading: pure functions; call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarsel::host::gtk {

enum class NavigationVerdict {
  allow,      // an app page, or about:blank / about:srcdoc in a sub-frame
  to_opener,  // refused in the view and handed to the system's default handler
  refuse,     // refused, nothing else happens
};

// What is known of a navigation besides its address.
struct NavigationFacts {
  bool user_link = false;     // a followed link, or a request for a new window
  bool user_gesture = false;  // made while a person's click or key press was being handled
  bool main_frame = false;    // it would replace the document of the view's main frame
};

// The main frame holds only the app's pages; a sub-frame may also be empty or written inline.
// Only a person's own link in the main frame reaches the opener: a script's click (from a timer,
// or from a frame the page embeds) and every link in a sub-frame are simply refused, so nothing
// but the page's own bridge, with its key and origin checks, can make the system launch a
// handler without a click.
[[nodiscard]] NavigationVerdict judge_navigation(std::string_view address, const NavigationFacts& facts);

// Whether the main frame, having committed the document at `address` with `mime_type`, still
// holds one of the app's pages: an HTML document of the app's origin. A script or picture of the
// app shown on its own drives nothing, just like an empty document.
[[nodiscard]] bool main_frame_holds_app_page(std::string_view address, std::string_view mime_type);

// http, https, mailto or tel, written in lower case as WebKit normalises them.
[[nodiscard]] bool is_opener_address(std::string_view address);

// Arguments nest at most this deep (an object or array inside another counts one level). No
// command takes more than two; the bound keeps recursive copies and comparisons of the parsed
// value far from the end of a thread's stack.
inline constexpr std::size_t kMaxArgumentDepth = 64;

// True when the JSON text opens more than `limit` arrays or objects inside each other. Scans
// the text only (strings are skipped), so it is safe on any input, valid JSON or not.
[[nodiscard]] bool json_nesting_exceeds(std::string_view text, std::size_t limit) noexcept;

[[nodiscard]] std::string too_deep_text();

}  // namespace tarsel::host::gtk
