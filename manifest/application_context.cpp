/*
 * Parses the version text and fills one ApplicationContext from compile-time constants, the
 * caller's assets and scripts, and a freshly built permission table. The version parser cuts the
 * text at its separators into views of the caller's string and copies the parts only after they
 * have passed their checks. Strings are copied into the context, while the icon pixels and page
 * scripts are merely referred to. A version that does not parse is the one failure reported as an
 * error result, and no context reaches the caller then.
 */
#include "manifest/application_context.h"

#include <array>
#include <charconv>
#include <utility>

namespace tarsel::manifest {
namespace {

// 32 × 32 RGBA, rows top to bottom; rendered from ui/logo.svg by tools/make_icons.sh.
constexpr std::array<std::uint8_t, 4096> kDefaultWindowIconPixels = {
#include "manifest/default_window_icon.inc"
};

constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// False for empty text, so the missing number in "1..3" is refused before any conversion.
bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal number without leading zeros that fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  // from_chars reports overflow through ec: 18446744073709551615 is accepted, 18446744073709551616
  // is not.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// when `numeric_rule` is set (pre-release), free otherwise (build metadata).
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // find answers npos after the last dot; clamping it to the size makes the last identifier end
    // with the text and lets the loop stop there.
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view id = s.substr(start, dot - start);
    if (id.empty()) return false;
    for (const char c : id) {
      if (!is_identifier_char(c)) return false;
    }
    // "0" and "01a" pass, "01" does not: the rule concerns only identifiers made wholly of digits.
    if (numeric_rule && is_digits(id) && id.size() > 1 && id.front() == '0') return false;
    if (dot == s.size()) return true;
    start = dot + 1;
  }
}

// The label is the constant that the permission table's grant entry is compiled from, so the
// grants and this window stay matched when it changes.
WindowDescription main_window_description() {
  WindowDescription window;
  window.label = std::string(kMainWindowLabel);
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1240.0;
  window.height = 820.0;
  window.min_width = 900.0;
  window.min_height = 620.0;
  window.center = true;
  return window;
}

}  // namespace

std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto invalid = [&] { return error_text("not a semantic version: \"" + std::string(text) + "\""); };
  std::string_view rest = text;
  std::string_view build;
  // Build metadata must come off first because it may itself contain "-". In "1.0.0+a-b", looking
  // for the dash first would cut inside the metadata and leave "1.0.0+a" as the numbers.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!valid_identifiers(build, false)) return invalid();
  }
  std::string_view pre_release;
  // Only the first dash separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre_release = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!valid_identifiers(pre_release, true)) return invalid();
  }
  SemanticVersion version;
  const std::size_t dot1 = rest.find('.');
  if (dot1 == std::string_view::npos) return invalid();
  const std::size_t dot2 = rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return invalid();
  if (!parse_number(rest.substr(0, dot1), version.major) ||
      !parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), version.minor) ||
      !parse_number(rest.substr(dot2 + 1), version.patch)) {
    return invalid();
  }
  version.pre_release = std::string(pre_release);
  version.build = std::string(build);
  return version;
}

IconRef default_window_icon() {
  return IconRef{std::span<const std::uint8_t>(kDefaultWindowIconPixels), 32, 32};
}

Result<ApplicationContext> build_application_context(AssetProvider assets, PageScripts scripts) {
  ApplicationContext context;

  Configuration& config = context.config;
  config.identity = Identity{std::string(kProductName), std::string(kVersionText), std::string(kIdentifier)};
  config.windows.push_back(main_window_description());
  config.security = SecuritySettings{};
  config.build.frontend_dist = "../ui";
  config.bundle.icons.assign(kBundleIcons.begin(), kBundleIcons.end());
  config.bundle.minimum_macos_version = "10.13";
  config.bundle.disk_image = DiskImageLayout{};
  config.components.clear();

  context.assets = assets;

  Result<SemanticVersion> version = parse_semantic_version(kVersionText);
  if (!version) return error_text("application version: " + version.error());
  context.package = PackageInfo{std::string(kProductName), std::move(version).value(), "Tarsel DAO",
                                std::string(kProductName), "tarsel-miner"};

  context.permissions = build_permission_table();

  context.default_window_icon = default_window_icon();
  context.app_icon.reset();
  context.page_scripts = {scripts.bridge_script, scripts.opener_script};
  return context;
}

}  // namespace tarsel::manifest
