// What the window lets its web view show and what text it hands to the page: the verdict on a
// navigation (only the app's own pages stay in the view; addresses meant for the system's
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
  allow,      // an address of the app's own scheme, about:blank or about:srcdoc
  to_opener,  // refused in the view and handed to the system's default handler
  refuse,     // refused, nothing else happens
};

// `user_link` is true for a followed link (or a new-window request): only those go to the
// opener; a script or a frame that loads a remote address is simply refused.
[[nodiscard]] NavigationVerdict judge_navigation(std::string_view address, bool user_link);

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
