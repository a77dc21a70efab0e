#include "host/gtk/web_policy.h"

#include <array>

#include "host/permission_check.h"

namespace tarsel::host::gtk {

bool is_opener_address(std::string_view address) {
  for (std::string_view scheme : std::array<std::string_view, 4>{"http:", "https:", "mailto:", "tel:"}) {
    if (address.starts_with(scheme)) return true;
  }
  return false;
}

NavigationVerdict judge_navigation(std::string_view address, const NavigationFacts& facts) {
  if (origin_of_page(address).kind == RequestOrigin::Kind::local) return NavigationVerdict::allow;
  if (address == "about:blank" || address == "about:srcdoc") {
    // A main frame without the app's page has no bridge, and nothing left to stop the engine.
    return facts.main_frame ? NavigationVerdict::refuse : NavigationVerdict::allow;
  }
  if (facts.user_link && facts.user_gesture && facts.main_frame && is_opener_address(address)) {
    return NavigationVerdict::to_opener;
  }
  return NavigationVerdict::refuse;
}

bool main_frame_holds_app_page(std::string_view address, std::string_view mime_type) {
  const NavigationFacts committed{false, false, true};
  return judge_navigation(address, committed) == NavigationVerdict::allow && mime_type == "text/html";
}

bool json_nesting_exceeds(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // whatever is escaped cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // With a limit of 2, "[[[" stops at the third bracket, while "[][][]" never goes above 1.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket at depth 0 is ignored; subtracting would wrap the unsigned count
        // and exceed any limit.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string too_deep_text() {
  return "the request's arguments are nested too deeply (more than " + std::to_string(kMaxArgumentDepth) +
         " levels)";
}

}  // namespace tarsel::host::gtk
