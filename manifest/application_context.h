// The fixed description of the application that the window host takes over at start-up:
// identity, the one window, security, build and bundle settings, package information, the
// default window icon, the two page scripts, the embedded page files and the permission table.
// Everything is decided at build time; `build_application_context` assembles it once.
//
// Threading: built on the start-up thread, then moved to the host and only read (from any
// thread) except for the caches inside the permission table, which carry their own locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/asset_provider.h"
#include "manifest/permission_table.h"
#include "pow/result.h"

namespace tarsel::manifest {

// ---- Identity ------------------------------------------------------------------------------

inline constexpr std::string_view kProductName = "Tarsel Miner";
inline constexpr std::string_view kVersionText = "1.0.0";
// The bundle identifier and the answer to the page's identifier query.
inline constexpr std::string_view kIdentifier = "ch.tarsel.miner";

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
};

// ---- The main window -------------------------------------------------------------------------

enum class TitleBarStyle { visible, transparent, overlay };
enum class Theme { light, dark };

// One window as the host should create it. The members left at their initialisers are the
// host's defaults; the main window differs from them only in title, sizes and centring.
struct WindowDescription {
  std::string label = "main";
  std::string url = "index.html";  // a path on the application's asset scheme
  std::string title = "Tarsel Miner";
  double width = 800.0;
  double height = 600.0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  std::optional<Theme> theme;                  // unset: follow the system
  std::optional<std::string> parent;           // unset: no parent window
  std::optional<std::string> background_color; // unset
  std::optional<std::string> user_agent;       // unset: the host's default
  std::optional<std::string> data_directory;   // unset: the host's default storage
  std::optional<std::string> proxy_url;        // unset
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;                // unset: left to the host
};

// ---- Security, build, bundle ---------------------------------------------------------------

struct SecuritySettings {
  std::optional<std::string> content_security_policy;      // none
  std::optional<std::string> dev_content_security_policy;  // none
  bool isolation = false;                                   // the page talks to the host directly
  std::vector<std::pair<std::string, std::string>> extra_headers;  // none
  bool bridge_as_global = true;  // the script bridge is a global object of the page
};

struct BuildSettings {
  std::string frontend_dist = "../ui";  // relative to the native project folder
};

struct DiskImageLayout {
  std::uint32_t window_width = 660;
  std::uint32_t window_height = 400;
  std::uint32_t app_x = 180, app_y = 170;
  std::uint32_t applications_x = 480, applications_y = 170;
};

struct BundleSettings {
  std::vector<std::string> icons;  // in order, relative to the native project folder
  std::string minimum_macos_version;
  DiskImageLayout disk_image;
};

struct Configuration {
  Identity identity;
  std::vector<WindowDescription> windows;  // exactly one: the main window
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> components;  // no component has settings of its own
};

// ---- Package information -------------------------------------------------------------------

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// major "." minor "." patch, then optionally "-" pre-release and "+" build, nothing after.
// Numbers are decimal without leading zeros; the parts are dot-separated non-empty identifiers
// of [0-9A-Za-z-] (numeric pre-release identifiers without leading zeros).
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// ---- Icon, page scripts, the context -------------------------------------------------------

// RGBA pixels, rows top to bottom, fixed in the program and referred to, not copied.
struct IconRef {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The 32 × 32 default window icon: 4,096 bytes, every alpha 255.
[[nodiscard]] IconRef default_window_icon();

// The two texts the host adds to every page, in this order. They belong to the window host
// (the bridge script carries the per-launch invoke key, so it is made by the host's builder);
// the context only refers to them: the texts must outlive the context.
struct PageScripts {
  std::string_view bridge_script;
  std::string_view opener_script;
};

struct ApplicationContext {
  Configuration config;
  PackageInfo package;
  IconRef default_window_icon;
  std::optional<IconRef> app_icon;          // none
  std::vector<std::string_view> page_scripts;  // bridge first, then the opener's
  AssetProvider assets;
  PermissionTable permissions;

  [[nodiscard]] const WindowDescription& main_window() const { return config.windows.front(); }
};

// Assembles the context. Fails only on an internal fault (a version text that does not parse),
// in which case nothing is left behind.
[[nodiscard]] Result<ApplicationContext> build_application_context(AssetProvider assets,
                                                                   PageScripts scripts);

}  // namespace tarsel::manifest
