#include "host/gtk/stopped_page.h"

#include <array>

#include "manifest/asset_provider.h"

namespace tarsel::manifest {
// Generated at build time from src/host/pages.
[[nodiscard]] AssetProvider host_pages();
}  // namespace tarsel::manifest

namespace tarsel::host::gtk {

namespace {

constexpr std::array<std::string_view, 4> kLanguages = {"it", "en", "de", "fr"};
// The root element as written in the page file; the host names the chosen language there.
constexpr std::string_view kRootElement = "<html lang=\"it\">";

}  // namespace

std::string stopped_page_address() { return std::string(kAppOrigin) + std::string(kStoppedPagePath); }

bool is_stopped_page_address(std::string_view address) noexcept {
  const std::size_t end = address.find_first_of("?#");
  if (end != std::string_view::npos) address = address.substr(0, end);
  return address.size() == kAppOrigin.size() + kStoppedPagePath.size() && address.starts_with(kAppOrigin) &&
         address.ends_with(kStoppedPagePath);
}

std::string_view stopped_page_language(std::span<const std::string> preferred) noexcept {
  for (const std::string& name : preferred) {
    if (name.size() < 2) continue;
    if (name.size() > 2 && name.find_first_of("_-.@", 2) != 2) continue;  // "C", "POSIX", "ita"
    for (std::string_view language : kLanguages) {
      const bool same = (name[0] | 0x20) == language[0] && (name[1] | 0x20) == language[1];
      if (same) return language;
    }
  }
  return kLanguages[0];
}

std::optional<AssetResponse> stopped_page_response(std::string_view language) {
  std::optional<std::vector<std::uint8_t>> bytes = manifest::host_pages().get("/stopped.html");
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  bool known = false;
  for (std::string_view l : kLanguages) known = known || l == language;
  const std::size_t at = text.find(kRootElement);
  if (known && at != std::string::npos) {
    text.replace(at, kRootElement.size(), "<html lang=\"" + std::string(language) + "\">");
  }
  AssetResponse answer;
  answer.headers = {{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  answer.body.assign(text.begin(), text.end());
  return answer;
}

}  // namespace tarsel::host::gtk
