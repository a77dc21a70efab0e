// The table that decides which host-component commands a page may call: the catalogue of
// component manifests (what each component offers), the grants of the window "main", the
// (empty) denial and command-scope tables, the opener's address scope, and the caches the host
// fills while it runs. Fixed at build time; the request check lives in src/host/permission_check.h.
//
// Threading: built on the start-up thread, read-only afterwards except for the caches. Readers
// take `lock()` for one request; the component-scope cache lock is only ever taken while the
// table's lock is held (table first, then cache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarsel::manifest {

// A compiled glob: matches the whole text, case-sensitively; "*" stands for any run of
// characters, "/" included. Every other character stands for itself.
class Glob {
 public:
  Glob() = default;
  [[nodiscard]] const std::string& pattern() const noexcept { return pattern_; }
  [[nodiscard]] bool matches(std::string_view text) const noexcept;

 private:
  friend Glob compile_glob(std::string_view pattern);
  std::string pattern_;
  std::vector<std::string> pieces_;  // the literal runs between the stars
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

[[nodiscard]] Glob compile_glob(std::string_view pattern);

// ---- The catalogue -------------------------------------------------------------------------

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

// Members are either an identifier of this manifest ("allow-version") or another manifest's
// set written "<manifest>:<set>" ("core:path:default").
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct ComponentManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};

// Manifest name ("core", "core:app", …, "opener", "keychain") to manifest.
using PermissionCatalogue = std::map<std::string, ComponentManifest>;

// ---- Grants --------------------------------------------------------------------------------

struct EntryOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  Glob address;  // remote only: the page addresses the entry admits
};

struct GrantEntry {
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  EntryOrigin origin;
  std::optional<std::uint64_t> command_scope;
};

// Command key "plugin:<component>|<command>" to its entries.
using GrantTable = std::map<std::string, std::vector<GrantEntry>>;

// One admitted or refused address pattern of the opener, converted from a scope value
// {"url": P}. It matches only when no application is named to open the address with.
struct UrlScopeEntry {
  Glob url;
};

struct UrlScope {
  std::vector<UrlScopeEntry> allow;
  std::vector<UrlScopeEntry> deny;
};

// Converted component scopes, keyed by component name; filled on first use.
struct ComponentScopeCache {
  std::mutex lock;
  std::map<std::string, UrlScope> url_scopes;
};

struct CommandScopeCache {
  std::mutex lock;
  std::optional<UrlScope> url_scope;
};

class PermissionTable {
 public:
  PermissionTable();

  PermissionCatalogue catalogue;
  GrantTable grants;
  GrantTable denials;                                  // empty
  std::map<std::uint64_t, ScopeLists> command_scopes;  // empty
  std::map<std::string, ScopeLists> component_scopes;  // "opener" → its four URL values
  bool own_command_manifest = false;

  // The table's lock, held while one request is resolved or a component is handed its scope.
  [[nodiscard]] std::mutex& lock() const noexcept { return locks_->table; }
  [[nodiscard]] ComponentScopeCache& component_scope_cache() const noexcept {
    return locks_->component_scope_cache;
  }
  // One cache per command-scope number; none exist in this program.
  [[nodiscard]] std::map<std::uint64_t, std::unique_ptr<CommandScopeCache>>& command_scope_caches()
      const noexcept {
    return locks_->command_scope_caches;
  }

 private:
  // Behind a pointer so the table can be moved into the application context.
  struct Locks {
    std::mutex table;
    ComponentScopeCache component_scope_cache;
    std::map<std::uint64_t, std::unique_ptr<CommandScopeCache>> command_scope_caches;
  };
  std::unique_ptr<Locks> locks_;
};

// The component whose commands the page may call to read, store and delete its sign-in token
// (the window host implements it with the platform's credential storage).
inline constexpr std::string_view kKeychainComponent = "keychain";
inline constexpr std::string_view kKeychainGetToken = "get_token";
inline constexpr std::string_view kKeychainSetToken = "set_token";
inline constexpr std::string_view kKeychainDeleteToken = "delete_token";

// The app component's command that answers the host framework's own version.
inline constexpr std::string_view kAppHostVersionCommand = "host_version";

// The label of the one window the grants name.
inline constexpr std::string_view kMainWindowLabel = "main";

// Builds the whole table: catalogue, grants of "main" (core + opener + keychain defaults),
// empty denials and command scopes, the opener's URL scope, flag false, empty caches.
[[nodiscard]] PermissionTable build_permission_table();

}  // namespace tarsel::manifest
