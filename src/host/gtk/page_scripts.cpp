/*
 * Copies the embedded bridge and relay texts to put the invoke key in; the opener's text is
 * returned as a view, uncopied.
 */
#include "host/gtk/page_scripts.h"

namespace tarsel::host::gtk {

namespace {

constexpr std::string_view kKeyPlaceholder = "@INVOKE_KEY@";

std::string with_key(std::string_view text, std::string_view key) {
  std::string out(text);
  const auto at = out.find(kKeyPlaceholder);
  // Replaces the first placeholder only, and inserts the key unescaped, so it must hold no quotes
  // or backslashes; a text without the placeholder comes back unchanged.
  if (at != std::string::npos) out.replace(at, kKeyPlaceholder.size(), key);
  return out;
}

}  // namespace

std::string render_bridge_script(std::string_view invoke_key) {
  return with_key(embedded_page_script("/bridge.js"), invoke_key);
}

std::string render_relay_script(std::string_view invoke_key) {
  return with_key(embedded_page_script("/relay.js"), invoke_key);
}

std::string_view opener_script() noexcept { return embedded_page_script("/opener.js"); }

}  // namespace tarsel::host::gtk
