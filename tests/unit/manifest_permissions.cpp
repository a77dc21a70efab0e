// The permission table (catalogue, grants, scopes) and the host's checks over it: the request
// check and the URL opener's address check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/permission_check.h"
#include "manifest/permission_table.h"

namespace tarsel::manifest {
namespace {

// Built on the first call and kept for the rest of the process, so the tests of this namespace
// read one shared const instance. The host tests further down have their own function of the same
// name with a separate instance.
const PermissionTable& table() {
  static const PermissionTable built = build_permission_table();
  return built;
}

// Drops the five characters of "core:", so "core:menu" gives "menu" while "opener" is returned
// unchanged. The result is the part of a grant key between "plugin:" and the bar.
std::string component_of(const std::string& manifest) {
  return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

TEST(PermissionCatalogue, ManifestsPermissionsCommandsAndDefaultSets) {
  // Expected counts for one manifest. Commands are counted once each, and a command has an allow
  // and a deny permission, so core:menu has 2 * 22 = 44. The opener has 2 * 3 + 1 = 7, because
  // allow-default-urls names no command. The "core" row has no permissions of its own, only a
  // default set.
  struct Row {
    const char* manifest;
    std::size_t permissions;
    std::size_t commands;
    std::size_t default_members;
  };
  const Row rows[] = {
      {"core", 0, 0, 9},           {"core:app", 36, 18, 8},     {"core:event", 8, 4, 4},
      {"core:image", 10, 5, 5},    {"core:menu", 44, 22, 22},   {"core:path", 18, 9, 9},
      {"core:resources", 2, 1, 1}, {"core:tray", 32, 16, 16},   {"core:webview", 36, 18, 4},
      {"core:window", 158, 79, 28}, {"opener", 7, 3, 3},         {"keychain", 6, 3, 3},
  };
  const PermissionCatalogue& catalogue = table().catalogue;
  // With equal sizes and each distinct row found below, the catalogue cannot hold a manifest that
  // the rows do not list.
  ASSERT_EQ(catalogue.size(), std::size(rows));
  std::size_t total = 0;
  for (const Row& row : rows) {
    const auto it = catalogue.find(row.manifest);
    ASSERT_NE(it, catalogue.end()) << row.manifest;
    const ComponentManifest& m = it->second;
    // A set, because the allow and the deny permission of a command both name it and it must count
    // once.
    std::set<std::string> commands;
    for (const auto& [id, p] : m.permissions) {
      // Set members are resolved by looking them up as map keys, so a key that differed from its
      // permission's identifier would resolve to the wrong permission.
      EXPECT_EQ(id, p.identifier);
      commands.insert(p.commands_allow.begin(), p.commands_allow.end());
      commands.insert(p.commands_deny.begin(), p.commands_deny.end());
    }
    EXPECT_EQ(m.permissions.size(), row.permissions) << row.manifest;
    EXPECT_EQ(commands.size(), row.commands) << row.manifest;
    EXPECT_EQ(m.default_set.identifier, "default") << row.manifest;
    EXPECT_EQ(m.default_set.description, "") << row.manifest;
    EXPECT_EQ(m.default_set.members.size(), row.default_members) << row.manifest;
    total += m.permissions.size();
  }
  // The core manifests add up to 36 + 8 + 10 + 44 + 18 + 2 + 32 + 36 + 158 = 344, and the opener's
  // 7 make 351.
  EXPECT_EQ(total, 351U + 6U) << "351 host permissions plus the keychain's six";
}

// Permission identifiers are written with dashes and the commands they name with underscores. One
// command pair is checked in full, then the permission that carries only a scope, then the
// keychain's default set.
TEST(PermissionCatalogue, EachCommandHasAnAllowAndADenyPermissionWithDashes) {
  const ComponentManifest& menu = table().catalogue.at("core:menu");
  const Permission& allow = menu.permissions.at("allow-set-as-app-menu");
  EXPECT_EQ(allow.commands_allow, std::vector<std::string>{"set_as_app_menu"});
  EXPECT_TRUE(allow.commands_deny.empty());
  // Both scopes are optionals, so this holds only if neither is present; an empty scope that is
  // present would fail.
  EXPECT_FALSE(allow.scope_allow || allow.scope_deny);
  const Permission& deny = menu.permissions.at("deny-set-as-app-menu");
  EXPECT_TRUE(deny.commands_allow.empty());
  EXPECT_EQ(deny.commands_deny, std::vector<std::string>{"set_as_app_menu"});

  // The window manifest offers set_title although no granted set contains it.
  EXPECT_TRUE(table().catalogue.at("core:window").permissions.contains("allow-set-title"));

  const ComponentManifest& opener = table().catalogue.at("opener");
  // The vectors are compared element by element, so the order of the members matters as well as
  // their names.
  EXPECT_EQ(opener.default_set.members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  const Permission& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty() && urls.commands_deny.empty());
  // Must be a fatal check, since the next line dereferences the optional.
  ASSERT_TRUE(urls.scope_allow);
  EXPECT_EQ(urls.scope_allow->size(), 4U);
  EXPECT_FALSE(urls.scope_deny);

  const ComponentManifest& keychain = table().catalogue.at("keychain");
  EXPECT_EQ(keychain.default_set.members,
            (std::vector<std::string>{"allow-delete-token", "allow-get-token", "allow-set-token"}));
}

// Algorithm 1, written out independently of the table's builder: expand the sets given to
// "main" through the catalogue and collect what the permissions reached allow, deny and scope.
struct Resolution {
  // Full keys such as "plugin:menu|set_as_app_menu", the same form the grant table uses. A command
  // reached through two sets is kept once.
  std::set<std::string> grants;
  std::set<std::string> denials;
  // Keyed by component without the "core:" prefix. Values stay in the order they are reached, and
  // the comparison with the table depends on that order.
  std::map<std::string, std::vector<nlohmann::json>> scope_allow;
};

// Walks depth first: a default set calls this again for each member, and a plain permission adds
// its commands or scope to out. It returns void because the fatal assertions need that. A failed
// assertion ends only the current call, so the caller goes on with its next member. An unknown
// manifest name makes at() throw.
void expand(const PermissionCatalogue& catalogue, const std::string& manifest_name, const std::string& member,
            Resolution& out, int depth = 0) {
  // Stops a set that contains itself, directly or through others, before it exhausts the stack.
  ASSERT_LT(depth, 8) << "set cycle at " << manifest_name << " " << member;
  const ComponentManifest& manifest = catalogue.at(manifest_name);
  if (member == manifest.default_set.identifier) {
    for (const std::string& m : manifest.default_set.members) {
      // Searches from the right because manifest names can contain a colon themselves:
      // "core:app:default" must split into "core:app" and "default", not "core" and "app:default".
      const std::size_t colon = m.rfind(':');
      if (colon == std::string::npos) {
        // A member without a colon belongs to the manifest whose set is being expanded.
        expand(catalogue, manifest_name, m, out, depth + 1);
      } else {
        expand(catalogue, m.substr(0, colon), m.substr(colon + 1), out, depth + 1);
      }
    }
    // Falling through would look the set's name up as if it were a permission.
    return;
  }
  const auto it = manifest.permissions.find(member);
  // Ends this call before the iterator is dereferenced below.
  ASSERT_NE(it, manifest.permissions.end()) << manifest_name << " has no " << member;
  const Permission& p = it->second;
  const std::string component = component_of(manifest_name);
  for (const std::string& c : p.commands_allow) out.grants.insert("plugin:" + component + "|" + c);
  for (const std::string& c : p.commands_deny) out.denials.insert("plugin:" + component + "|" + c);
  // Only a permission that names no command adds to the scope of the whole component. A scope on a
  // permission that does name commands is not collected here, nor is any deny scope.
  if (p.commands_allow.empty() && p.commands_deny.empty() && p.scope_allow) {
    auto& values = out.scope_allow[component];
    values.insert(values.end(), p.scope_allow->begin(), p.scope_allow->end());
  }
}

TEST(GrantTable, EqualsTheResolutionOfTheDefaultSetsGivenToMain) {
  Resolution resolved;
  // Three starting points are enough, because the default set of "core" leads on to the sets of
  // the "core:" manifests.
  for (const std::string manifest : {"core", "opener", "keychain"}) {
    expand(table().catalogue, manifest, "default", resolved);
  }
  std::set<std::string> keys;
  for (const auto& [key, entries] : table().grants) keys.insert(key);
  EXPECT_EQ(keys, resolved.grants);
  EXPECT_TRUE(resolved.denials.empty());
  EXPECT_TRUE(table().denials.empty());
  // Of everything the default sets reach, only the opener contributes a scope. Checked fatally, as
  // are the table's own scopes, before at() is used on both.
  ASSERT_EQ(resolved.scope_allow.size(), 1U);
  ASSERT_TRUE(table().component_scopes.contains("opener"));
  EXPECT_EQ(table().component_scopes.at("opener").allow, resolved.scope_allow.at("opener"));
}

TEST(GrantTable, NinetyNineHostKeysPlusTheKeychainsThreeEachWithOneLocalMainEntry) {
  std::map<std::string, std::size_t> per_component;
  for (const auto& [key, entries] : table().grants) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // The prefix "plugin:" is 7 characters long. In "plugin:menu|x" the bar is at index 11, so 11
    // - 7 = 4 characters are taken, giving "menu".
    per_component[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(entries.size(), 1U) << key;
    const GrantEntry& e = entries.front();
    ASSERT_EQ(e.windows.size(), 1U) << key;
    // The pattern has no star, so it matches this exact label and no other window's.
    EXPECT_EQ(e.windows.front().pattern(), "main") << key;
    EXPECT_TRUE(e.webviews.empty()) << key;
    EXPECT_EQ(e.origin.kind, EntryOrigin::Kind::local) << key;
    EXPECT_FALSE(e.command_scope) << key;
    // Every key names a command the catalogue covers for that component.
    const auto bar = key.find('|');
    const std::string component = key.substr(7, bar - 7);
    // Turns a command back into its permission identifier: "set_as_app_menu" becomes
    // "allow-set_as_app_menu" and then, with the underscores replaced, "allow-set-as-app-menu".
    std::string permission = "allow-" + key.substr(bar + 1);
    std::replace(permission.begin(), permission.end(), '_', '-');
    const std::string manifest =
        component == "opener" || component == "keychain" ? component : "core:" + component;
    EXPECT_TRUE(table().catalogue.at(manifest).permissions.contains(permission)) << key;
  }
  // The host components add up to 8 + 4 + 5 + 22 + 2 + 9 + 1 + 16 + 4 + 28 = 99. The opener has 2
  // keys although its default set has 3 members, because allow-default-urls grants no command.
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},  {"event", 4},      {"image", 5}, {"menu", 22},   {"opener", 2},  {"path", 9},
      {"resources", 1}, {"tray", 16}, {"webview", 4}, {"window", 28}, {"keychain", 3}};
  EXPECT_EQ(per_component, expected);
  EXPECT_EQ(table().grants.size(), 99U + 3U);
  // The counts would not notice one command standing in for another, so these keys are looked up
  // by name.
  for (const char* key : {"plugin:app|host_version", "plugin:keychain|get_token", "plugin:keychain|set_token",
                          "plugin:keychain|delete_token"}) {
    EXPECT_TRUE(table().grants.contains(key)) << key;
  }
}

TEST(PermissionTableScopes, OpenerUrlsInOrderAndEverythingElseEmpty) {
  const auto& opener = table().component_scopes.at("opener");
  // Each element is a JSON object with the single member "url". The order is part of the
  // expectation.
  const std::vector<nlohmann::json> urls = {
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(opener.allow, urls);
  EXPECT_TRUE(opener.deny.empty());
  EXPECT_EQ(table().component_scopes.size(), 1U);
  EXPECT_TRUE(table().command_scopes.empty());
  // Nothing can be cached per command while no command has a scope.
  EXPECT_TRUE(table().command_scope_caches().empty());
  // The table has no manifest for the application's own commands. The request cases below expect
  // local calls such as miner_stats to pass with this same table.
  EXPECT_FALSE(table().own_command_manifest);
}

// In "a*b*c" against "axxbyyc" the stars take "xx" and "yy"; "acb" fails because the text must end
// in the "c" that follows a "b". "ab*ba" needs at least four characters, so "aba" fails. The dot
// in "*.example.com" is literal and has to be present.
TEST(Glob, WholeTextStarMatchesAnyRunIncludingSlash) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const Case& c : {
           Case{"main", "main", true},
           Case{"main", "Main", false},  // case-sensitive
           Case{"main", "main2", false},  // whole text
           Case{"main", "xmain", false},
           Case{"https://*", "https://example.com/a/b?c", true},  // "*" spans "/"
           Case{"https://*", "https://", true},                    // and may be empty
           Case{"https://*", "HTTPS://example.com", false},
           Case{"https://*", "http://example.com", false},
           Case{"*", "", true},
           Case{"a*b*c", "abc", true},
           Case{"a*b*c", "axxbyyc", true},
           Case{"a*b*c", "acb", false},
           Case{"*.example.com", "api.example.com", true},
           Case{"*.example.com", "example.com", false},
           Case{"ab*ba", "aba", false},  // prefix and suffix may not overlap
           Case{"", "", true},
           Case{"", "x", false},
       }) {
    EXPECT_EQ(compile_glob(c.pattern).matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

}  // namespace
}  // namespace tarsel::manifest

namespace tarsel::host {
namespace {

// Separate from the instance of the manifest tests. The address checks made through decide() fill
// its scope cache, which is why the caching test below builds a table of its own.
const manifest::PermissionTable& table() {
  static const manifest::PermissionTable built = manifest::build_permission_table();
  return built;
}

// Only a missing "plugin:" prefix, compared with case, gives no result. An absent command or
// component becomes an empty string, and text after a second bar is dropped: "plugin:a|b|c" gives
// "a" and "b".
TEST(ComponentCommand, ParsedUpToTheFirstAndNextBar) {
  struct Case {
    const char* text;
    std::optional<ComponentCommand> expected;
  };
  for (const Case& c : {
           Case{"plugin:window|title", ComponentCommand{"window", "title"}},
           Case{"plugin:window", ComponentCommand{"window", ""}},
           Case{"plugin:window|", ComponentCommand{"window", ""}},
           Case{"plugin:a|b|c", ComponentCommand{"a", "b"}},
           Case{"plugin:|x", ComponentCommand{"", "x"}},
           Case{"miner_stats", std::nullopt},
           Case{"Plugin:window|title", std::nullopt},
       }) {
    const auto parsed = parse_component_command(c.text);
    // Fatal, so that the expected value is known to be present when it is dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->component, c.expected->component) << c.text;
      EXPECT_EQ(parsed->command, c.expected->command) << c.text;
    }
  }
}

TEST(PageOrigin, OnlyTheAppSchemeIsLocal) {
  EXPECT_EQ(origin_of_page("tarsel://localhost").kind, RequestOrigin::Kind::local);
  EXPECT_EQ(origin_of_page("tarsel://localhost/index.html").kind, RequestOrigin::Kind::local);
  EXPECT_EQ(origin_of_page("tarsel://localhost?x").kind, RequestOrigin::Kind::local);
  EXPECT_EQ(origin_of_page("tarsel://localhost.evil.example/").kind, RequestOrigin::Kind::remote);
  EXPECT_EQ(origin_of_page("https://localhost/").kind, RequestOrigin::Kind::remote);
  EXPECT_EQ(origin_of_page("").kind, RequestOrigin::Kind::remote);
  EXPECT_EQ(origin_of_page("https://example.com/").url, "https://example.com/");
}

// Listed in the order of the checks: an address is looked at only after the table has allowed the
// command.
enum class Outcome { allowed, refused_by_table, refused_by_address };

// The defaults describe a local page in the main window whose request is allowed. The rows are
// filled by position, so one that expects a refusal has to spell out the fields before it.
struct RequestCase {
  const char* why;
  const char* command;
  const char* window = "main";
  bool remote = false;
  const char* url = nullptr;       // for open_url: the address it is asked to open
  const char* with_app = nullptr;  // for open_url: an application named to open it
  Outcome expected = Outcome::allowed;
};

// Runs a case through both checks as a page request would go, and returns which one stopped it.
// The refusal texts are checked on the way, so a case can fail on its message even when the
// outcome is right.
Outcome decide(const RequestCase& c) {
  const PageRequest request{c.command, c.window, c.window,
                            c.remote ? RequestOrigin::remote("https://evil.example/") : RequestOrigin::local()};
  const RequestDecision decision = check_request(table(), request);
  if (!decision.allowed) {
    EXPECT_EQ(decision.refusal, std::string(c.command) + " not allowed") << c.why;
    return Outcome::refused_by_table;
  }
  EXPECT_TRUE(decision.refusal.empty()) << c.why;
  // Without an address only the table's decision is under test.
  if (c.url == nullptr) return Outcome::allowed;
  const std::optional<std::string_view> app =
      c.with_app ? std::optional<std::string_view>(c.with_app) : std::nullopt;
  // The scopes found by the table check are handed on, so the address check has to come second.
  const Status opened = check_opener_url(table(), decision.command_scopes, c.url, app);
  if (!opened) {
    // The message names the address but not the application, so the case with a named application
    // expects the same wording.
    EXPECT_EQ(opened.error(), std::string("opening this address is not allowed: ") + c.url) << c.why;
    return Outcome::refused_by_address;
  }
  return Outcome::allowed;
}

TEST(RequestCheck, EdgeCases) {
  using enum Outcome;
  const RequestCase cases[] = {
      {"granted query", "plugin:window|title"},
      {"in the catalogue but in no granted set", "plugin:window|set_title", "main", false, nullptr, nullptr,
       refused_by_table},
      {"cannot close its window", "plugin:window|close", "main", false, nullptr, nullptr, refused_by_table},
      {"cannot hide it", "plugin:window|hide", "main", false, nullptr, nullptr, refused_by_table},
      {"cannot resize it", "plugin:window|set_size", "main", false, nullptr, nullptr, refused_by_table},
      {"cannot move it", "plugin:window|set_position", "main", false, nullptr, nullptr, refused_by_table},
      {"cannot end the application", "plugin:app|exit", "main", false, nullptr, nullptr, refused_by_table},
      {"cannot open another window", "plugin:webview|create_webview_window", "main", false, nullptr, nullptr,
       refused_by_table},
      {"the host version query", "plugin:app|host_version"},
      {"the version query", "plugin:app|version"},
      {"opening a path is not granted", "plugin:opener|open_path", "main", false, nullptr, nullptr,
       refused_by_table},
      {"showing an item is granted", "plugin:opener|reveal_item_in_dir"},
      {"https opens", "plugin:opener|open_url", "main", false, "https://scan.example/#/tx/0x1"},
      {"http opens", "plugin:opener|open_url", "main", false, "http://example.com"},
      {"mailto opens", "plugin:opener|open_url", "main", false, "mailto:help@example.com"},
      {"tel opens", "plugin:opener|open_url", "main", false, "tel:+41000000"},
      {"file passes the table, not the address check", "plugin:opener|open_url", "main", false,
       "file:///etc/passwd", nullptr, refused_by_address},
      {"ftp likewise", "plugin:opener|open_url", "main", false, "ftp://example.com/", nullptr, refused_by_address},
      {"scheme in capitals", "plugin:opener|open_url", "main", false, "HTTPS://example.com", nullptr,
       refused_by_address},
      {"a named application is refused", "plugin:opener|open_url", "main", false, "https://example.com",
       "firefox", refused_by_address},
      {"no component name after the prefix", "plugin:window", "main", false, nullptr, nullptr, refused_by_table},
      {"unregistered component: not allowed, never 'not found'", "plugin:fs|read_file", "main", false, nullptr,
       nullptr, refused_by_table},
      {"other window label", "plugin:window|title", "settings", false, nullptr, nullptr, refused_by_table},
      {"label match is case-sensitive", "plugin:window|title", "Main", false, nullptr, nullptr, refused_by_table},
      {"remote page, granted command", "plugin:window|title", "main", true, nullptr, nullptr, refused_by_table},
      {"remote page, open_url", "plugin:opener|open_url", "main", true, "https://example.com", nullptr,
       refused_by_table},
      {"keychain read", "plugin:keychain|get_token"},
      {"keychain store", "plugin:keychain|set_token"},
      {"keychain delete", "plugin:keychain|delete_token"},
      {"keychain: nothing else", "plugin:keychain|list_tokens", "main", false, nullptr, nullptr, refused_by_table},
      {"keychain from a remote page", "plugin:keychain|get_token", "main", true, nullptr, nullptr,
       refused_by_table},
      {"keychain from another window", "plugin:keychain|get_token", "other", false, nullptr, nullptr,
       refused_by_table},
      {"local app command passes without the table", "miner_stats"},
      {"any local app command passes", "miner_start"},
      {"remote app command is refused", "miner_stats", "main", true, nullptr, nullptr, refused_by_table},
      {"remote keccak is refused", "keccak", "main", true, nullptr, nullptr, refused_by_table},
  };
  for (const RequestCase& c : cases) EXPECT_EQ(decide(c), c.expected) << c.why;
}

TEST(RequestCheck, AllowedCommandsAreRoutedToTheirComponentOrTheDispatcher) {
  // The origin is left value-initialised, and both requests in this test rely on that counting as
  // local.
  const RequestDecision component = check_request(table(), {"plugin:opener|open_url", "main", "main", {}});
  ASSERT_TRUE(component.allowed);
  ASSERT_TRUE(component.component);
  EXPECT_EQ(component.component->component, "opener");
  EXPECT_EQ(component.component->command, "open_url");
  // No grant entry carries a scope of its own, so there is nothing to hand on.
  EXPECT_TRUE(component.command_scopes.empty());

  const RequestDecision app = check_request(table(), {"miner_stats", "main", "main", {}});
  EXPECT_TRUE(app.allowed);
  EXPECT_FALSE(app.component) << "no component: the dispatcher handles it";
}

// The first address check converts the opener's JSON scope and stores the result inside the const
// table. Eight threads start with an empty cache and may all reach that conversion at once, yet
// one entry must remain.
TEST(OpenerAddressCheck, ConvertsTheScopeOnceAndServesConcurrentCallers) {
  // A new table, because the shared one may already hold the converted scope, depending on which
  // tests ran before.
  const manifest::PermissionTable fresh = manifest::build_permission_table();
  EXPECT_TRUE(fresh.component_scope_cache().url_scopes.empty());
  std::vector<std::thread> threads;
  // Atomic because all the threads add to it.
  std::atomic<int> admitted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (check_opener_url(fresh, {}, "https://example.com/").ok()) admitted.fetch_add(1);
        EXPECT_FALSE(check_opener_url(fresh, {}, "javascript:alert(1)").ok());
      }
    });
  }
  // All threads have to finish before the counter and the cache are read.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 8 * 50);
  ASSERT_EQ(fresh.component_scope_cache().url_scopes.size(), 1U);
  // One converted pattern for each of mailto, tel, http and https; repeated conversion must not
  // append them again.
  EXPECT_EQ(fresh.component_scope_cache().url_scopes.at("opener").allow.size(), 4U);
}

}  // namespace
}  // namespace tarsel::host
