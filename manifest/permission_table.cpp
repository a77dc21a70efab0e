/*
 * Holds the host's command lists and derives two things from them: a catalogue of named
 * permissions with their default sets, and the grants that the main window actually receives. Both
 * come from the same component array, so a command added to a granted list appears in the
 * catalogue, the default set and the grants together. The grants are built directly from the lists
 * and not by resolving the catalogue's set members. The glob code stands apart: patterns are split
 * once at compilation, and matching then walks the stored pieces.
 */
#include "manifest/permission_table.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <string>

namespace tarsel::manifest {

// ---- Glob ----------------------------------------------------------------------------------

Glob compile_glob(std::string_view pattern) {
  // The text between stars becomes the pieces, and the two flags record whether the ends are open.
  // "a*b" gives the pieces "a" and "b" with both ends fixed; "*a*" gives "a" with both ends open.
  Glob glob;
  glob.pattern_ = std::string(pattern);
  glob.leading_star_ = pattern.starts_with('*');
  glob.trailing_star_ = pattern.ends_with('*');
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t star = std::min(pattern.find('*', start), pattern.size());
    // Neighbouring stars, or a star at either end, leave an empty stretch that is dropped, so
    // "a**b" compiles to the same pieces as "a*b".
    if (star > start) glob.pieces_.emplace_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  return glob;
}

bool Glob::matches(std::string_view text) const noexcept {
  // Without a star the whole text must be equal, so an empty pattern matches only empty text.
  const bool has_star = pattern_.find('*') != std::string::npos;
  if (!has_star) return text == pattern_;
  // Pieces are matched left to right, each at its earliest place; that is enough for "*"
  // alone (no other wildcard), with the first piece anchored at the start unless the pattern
  // begins with "*" and the last at the end unless it ends with "*".
  std::size_t position = 0;
  // A pattern made only of stars has no pieces, skips the loop and matches every text, the empty
  // one included.
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const std::string& piece = pieces_[i];
    const bool first = i == 0;
    const bool last = i + 1 == pieces_.size();
    if (first && !leading_star_) {
      if (!text.starts_with(piece)) return false;
      position = piece.size();
      if (last && !trailing_star_) return position == text.size();
      continue;
    }
    if (last && !trailing_star_) {
      // The last piece may not reuse characters already matched. For "ab*ba" and the text "aba",
      // position is 2 and the piece needs 2 more, but the text has only 3 characters, so it fails
      // although it both starts with "ab" and ends with "ba".
      if (text.size() < position + piece.size()) return false;
      return text.substr(text.size() - piece.size()) == piece;
    }
    // Taking the earliest place leaves the most text for the pieces that follow, so no later
    // choice could succeed where this one fails and no backtracking is needed.
    const std::size_t found = text.find(piece, position);
    if (found == std::string_view::npos) return false;
    position = found + piece.size();
  }
  // Reached only when the pattern ends with a star, so whatever text is left over is accepted.
  return true;
}

// ---- The catalogue data --------------------------------------------------------------------

namespace {

// One host component: the commands it offers, split into those its default set grants and
// the rest. Each command C gives the permissions "allow-C'" and "deny-C'" (C' = C with "_"
// written "-"); the default set lists the allow-permissions of the granted commands.
struct ComponentCommands {
  // The catalogue key, such as "core:window"; it also decides which default set covers the
  // component.
  std::string_view manifest;
  // The short name used in grant keys, such as "window" in "plugin:window|title". It differs from
  // the manifest name for the core components.
  std::string_view component;
  std::span<const std::string_view> granted;
  std::span<const std::string_view> others;
};

// The array sizes are written out and must follow the lists. One name too many does not compile,
// but one too few leaves an empty command at the end, which would become a permission called
// "allow-" and, in a granted list, a grant key with no command.
constexpr std::array<std::string_view, 8> kAppGranted = {
    "bundle_type", "host_version", "identifier", "name", "register_listener", "remove_listener",
    "supports_multiple_windows", "version"};
// Names in an "others" list still get their allow and deny permissions in the catalogue, but they
// join no default set and receive no grant.
constexpr std::array<std::string_view, 10> kAppOthers = {
    "app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
    "fetch_profile_identifiers", "remove_data_store", "remove_profile", "set_app_theme",
    "set_dock_visibility"};

constexpr std::array<std::string_view, 4> kEventGranted = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::array<std::string_view, 5> kImageGranted = {"from_bytes", "from_path", "new", "rgba", "size"};

constexpr std::array<std::string_view, 22> kMenuGranted = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text", "text"};

constexpr std::array<std::string_view, 9> kPathGranted = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
    "resolve_external_bin"};

constexpr std::array<std::string_view, 1> kResourcesGranted = {"close"};

constexpr std::array<std::string_view, 16> kTrayGranted = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
    "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
    "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
    "show_menu"};

constexpr std::array<std::string_view, 4> kWebviewGranted = {
    "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
constexpr std::array<std::string_view, 14> kWebviewOthers = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
    "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
    "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"};

constexpr std::array<std::string_view, 28> kWindowGranted = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
constexpr std::array<std::string_view, 51> kWindowOthers = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
    "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
    "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
    "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
    "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
    "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"};

constexpr std::array<std::string_view, 2> kOpenerGranted = {"open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 1> kOpenerOthers = {"open_path"};

// The named constants feed the permission names and the grant keys alike, so a renamed command
// changes in both.
constexpr std::array<std::string_view, 3> kKeychainGranted = {kKeychainDeleteToken, kKeychainGetToken,
                                                              kKeychainSetToken};

// In the order the catalogue is built; "core" (no component of its own) comes first.
constexpr std::array<ComponentCommands, 11> kComponents = {{
    {"core:app", "app", kAppGranted, kAppOthers},
    {"core:event", "event", kEventGranted, {}},
    {"core:image", "image", kImageGranted, {}},
    {"core:menu", "menu", kMenuGranted, {}},
    {"core:path", "path", kPathGranted, {}},
    {"core:resources", "resources", kResourcesGranted, {}},
    {"core:tray", "tray", kTrayGranted, {}},
    {"core:webview", "webview", kWebviewGranted, kWebviewOthers},
    {"core:window", "window", kWindowGranted, kWindowOthers},
    {"opener", "opener", kOpenerGranted, kOpenerOthers},
    {"keychain", "keychain", kKeychainGranted, {}},
}};

// The members of the core default set, as the core manifest lists them.
constexpr std::array<std::string_view, 9> kCoreDefaultMembers = {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
    "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
    "core:tray:default"};

// The default sets given to the window "main".
constexpr std::array<std::string_view, 3> kMainWindowSets = {"core:default", "opener:default",
                                                             "keychain:default"};

// The opener's default addresses, in order.
constexpr std::array<std::string_view, 4> kOpenerDefaultUrls = {"mailto:*", "tel:*", "http://*", "https://*"};
// Used both as the permission's identifier and as a member of the opener's default set; the two
// must be the same text for the member to name the permission.
constexpr std::string_view kOpenerDefaultUrlsPermission = "allow-default-urls";

// Only the permission name gets hyphens: "deny-" and "set_dock_visibility" give
// "deny-set-dock-visibility".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  for (const char c : command) name += c == '_' ? '-' : c;
  return name;
}

// The command itself is stored with its underscores, as it also appears in the grant keys.
// Commands of one component must still differ once "_" has become "-", because a second permission
// under the same name replaces the first.
void add_command_permissions(ComponentManifest& manifest, std::string_view command) {
  Permission allow;
  allow.identifier = permission_name("allow-", command);
  allow.commands_allow.emplace_back(command);
  Permission deny;
  deny.identifier = permission_name("deny-", command);
  deny.commands_deny.emplace_back(command);
  manifest.permissions.insert_or_assign(allow.identifier, std::move(allow));
  manifest.permissions.insert_or_assign(deny.identifier, std::move(deny));
}

// Each address becomes an object with one member, such as {"url": "tel:*"}. The catalogue's
// address permission and the opener's component scope are both filled from here, so they list the
// same addresses in the same order.
std::vector<nlohmann::json> opener_url_values() {
  std::vector<nlohmann::json> values;
  values.reserve(kOpenerDefaultUrls.size());
  for (const std::string_view url : kOpenerDefaultUrls) values.push_back(nlohmann::json{{"url", url}});
  return values;
}

// The core manifest has only a default set, whose members point to the default sets of other
// manifests. Each remaining manifest takes its permissions from all its commands and its default
// members from the granted ones: "core:window" has 28 + 51 = 79 commands, hence 158 permissions
// and 28 members.
PermissionCatalogue build_catalogue() {
  PermissionCatalogue catalogue;
  ComponentManifest core;
  core.default_set.identifier = "default";
  core.default_set.members.assign(kCoreDefaultMembers.begin(), kCoreDefaultMembers.end());
  catalogue.insert_or_assign("core", std::move(core));

  for (const ComponentCommands& component : kComponents) {
    ComponentManifest manifest;
    manifest.default_set.identifier = "default";
    std::vector<std::string_view> all(component.granted.begin(), component.granted.end());
    all.insert(all.end(), component.others.begin(), component.others.end());
    for (const std::string_view command : all) add_command_permissions(manifest, command);
    for (const std::string_view command : component.granted) {
      manifest.default_set.members.push_back(permission_name("allow-", command));
    }
    // The address permission carries a scope and no command, so the command loops above cannot
    // produce it. It has to join the default set by hand, which gives the opener three members:
    // its two granted commands and this one.
    if (component.component == "opener") {
      Permission urls;
      urls.identifier = std::string(kOpenerDefaultUrlsPermission);
      urls.scope_allow = opener_url_values();
      manifest.permissions.insert_or_assign(urls.identifier, std::move(urls));
      manifest.default_set.members.emplace_back(kOpenerDefaultUrlsPermission);
    }
    catalogue.insert_or_assign(std::string(component.manifest), std::move(manifest));
  }
  return catalogue;
}

// Ties a grant to the main window's label and to local origin. A label without a star is compared
// for equality, so a window labelled with a longer name is not covered.
GrantEntry main_window_entry() {
  GrantEntry entry;
  entry.windows.push_back(compile_glob(kMainWindowLabel));
  entry.origin.kind = EntryOrigin::Kind::local;
  return entry;
}

}  // namespace

// The locks are allocated separately so that moving the table, as happens when it is put into the
// application context, hands over a pointer and leaves the locks where they are.
PermissionTable::PermissionTable() : locks_(std::make_unique<Locks>()) {}

// Fills the catalogue first and then the grants, but the grants do not read it; both follow the
// component array.
PermissionTable build_permission_table() {
  PermissionTable table;
  table.catalogue = build_catalogue();

  // The grants are the granted commands of every component whose default set "main" is given;
  // every key has one entry alike. std::map keeps them in ascending key order.
  for (const ComponentCommands& component : kComponents) {
    // A core component counts as given through "core:default" alone, without a look at that set's
    // members: removing "core:tray:default" from the member list would leave the tray grants in
    // place. Other components need their own set, as the opener needs "opener:default".
    const bool given = std::any_of(kMainWindowSets.begin(), kMainWindowSets.end(), [&](std::string_view set) {
      if (component.manifest.starts_with("core:")) return set == "core:default";
      return set == std::string(component.manifest) + ":default";
    });
    if (!given) continue;
    for (const std::string_view command : component.granted) {
      // The key joins the short component name and the unchanged command, for example
      // "plugin:app|bundle_type". The component part keeps equal command names apart: "new" is
      // granted for image, menu and tray under three different keys.
      std::string key = "plugin:" + std::string(component.component) + "|" + std::string(command);
      table.grants.insert_or_assign(std::move(key), std::vector<GrantEntry>{main_window_entry()});
    }
  }

  // The opener is the one component given a scope here: its allow list holds the default addresses
  // and its second list stays empty.
  table.component_scopes.insert_or_assign("opener", ScopeLists{opener_url_values(), {}});
  table.own_command_manifest = false;
  return table;
}

}  // namespace tarsel::manifest
