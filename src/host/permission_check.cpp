/*
 * Decides whether a page may run a command, and whether the opener may open an address.
 * check_request matches the full command text, the origin and the labels against the table, and
 * returns the scope ids of the grants that matched. Those ids are what check_opener_url takes: it
 * joins their address lists with the opener's own and tests the address against the result. In
 * both, a denial beats a grant, and finding no match means refusal. Both read the table under its
 * lock.
 */
#include "host/permission_check.h"

#include <algorithm>
#include <mutex>

#include "host/asset_responder.h"

namespace tarsel::host {
namespace {

constexpr std::string_view kComponentPrefix = "plugin:";

// A local entry matches on kind alone; a remote entry also needs its address pattern to match. A
// local page therefore never matches a remote entry, however wide its pattern.
bool origin_matches(const manifest::EntryOrigin& entry, const RequestOrigin& origin) {
  if (entry.kind == manifest::EntryOrigin::Kind::local) return origin.kind == RequestOrigin::Kind::local;
  return origin.kind == RequestOrigin::Kind::remote && entry.address.matches(origin.url);
}

// An empty list matches no label.
bool any_matches(const std::vector<manifest::Glob>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const manifest::Glob& g) { return g.matches(label); });
}

std::string refusal_text(std::string_view command) { return std::string(command) + " not allowed"; }

// The scope values {"url": P} as compiled address entries; other values name no address.
manifest::UrlScope to_url_scope(const manifest::ScopeLists& lists) {
  manifest::UrlScope scope;
  const auto convert = [](const std::vector<nlohmann::json>& values, std::vector<manifest::UrlScopeEntry>& out) {
    for (const nlohmann::json& value : values) {
      // Values of another shape are skipped without an error, here and for a "url" that is not a
      // string.
      if (!value.is_object()) continue;
      const auto it = value.find("url");
      if (it == value.end() || !it->is_string()) continue;
      out.push_back(manifest::UrlScopeEntry{manifest::compile_glob(it->get<std::string>())});
    }
  };
  convert(lists.allow, scope.allow);
  convert(lists.deny, scope.deny);
  return scope;
}

// An entry never matches once `with_app` holds a value, so a call that names one finds nothing in
// either list and ends in the final refusal.
bool url_entry_matches(const manifest::UrlScopeEntry& entry, std::string_view url,
                       const std::optional<std::string_view>& with_app) {
  return !with_app.has_value() && entry.url.matches(url);
}

}  // namespace

RequestOrigin origin_of_page(std::string_view page_url) {
  if (page_url.starts_with(kAppOrigin)) {
    const std::string_view rest = page_url.substr(kAppOrigin.size());
    // The origin must end where the prefix ends. Without this test, an address that continues the
    // host name, such as the app's origin followed by ".example.org", would count as local.
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
      return RequestOrigin::local();
    }
  }
  return RequestOrigin::remote(std::string(page_url));
}

// "plugin:opener|open|x" gives component "opener" and command "open"; "plugin:opener" gives an
// empty command. Text without the prefix is not a component's command.
std::optional<ComponentCommand> parse_component_command(std::string_view command_text) {
  if (!command_text.starts_with(kComponentPrefix)) return std::nullopt;
  const std::string_view rest = command_text.substr(kComponentPrefix.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return ComponentCommand{std::string(rest), std::string()};
  const std::string_view after = rest.substr(bar + 1);
  return ComponentCommand{std::string(rest.substr(0, bar)), std::string(after.substr(0, after.find('|')))};
}

RequestDecision check_request(const manifest::PermissionTable& table, const PageRequest& request) {
  RequestDecision decision;
  decision.component = parse_component_command(request.command);
  // Only the application's own command, called from a local page while the table has no manifest
  // for such commands, skips the table.
  const bool checked = decision.component.has_value() || table.own_command_manifest ||
                       request.origin.kind == RequestOrigin::Kind::remote;
  if (!checked) {
    decision.allowed = true;
    return decision;
  }

  // Released on return, before the gate calls the component, which can then take the same lock
  // through check_opener_url.
  const std::lock_guard lock(table.lock());
  // The whole text is the key, so "plugin:opener|open|x" does not use the entries of
  // "plugin:opener|open", although both parse to the same command.
  const std::string key(request.command);
  if (const auto denied = table.denials.find(key); denied != table.denials.end()) {
    for (const manifest::GrantEntry& entry : denied->second) {
      // A denial looks at the origin only; the window and webview labels of the entry play no
      // part.
      if (origin_matches(entry.origin, request.origin)) {
        decision.refusal = refusal_text(request.command);
        return decision;
      }
    }
  }
  bool matched = false;
  if (const auto granted = table.grants.find(key); granted != table.grants.end()) {
    for (const manifest::GrantEntry& entry : granted->second) {
      if (!origin_matches(entry.origin, request.origin)) continue;
      // One matching label is enough, the webview's or the window's.
      if (!any_matches(entry.webviews, request.webview_label) && !any_matches(entry.windows, request.window_label)) {
        continue;
      }
      // The loop goes on after a match, because each further matching grant may add its own scope
      // id.
      matched = true;
      if (entry.command_scope) decision.command_scopes.push_back(*entry.command_scope);
    }
  }
  if (!matched) {
    decision.command_scopes.clear();
    decision.refusal = refusal_text(request.command);
    return decision;
  }
  decision.allowed = true;
  return decision;
}

Status check_opener_url(const manifest::PermissionTable& table, const std::vector<std::uint64_t>& command_scopes,
                        std::string_view url, std::optional<std::string_view> with_app) {
  // Entries are copied out so that the matching below runs after the locks are released.
  std::vector<manifest::UrlScopeEntry> allow;
  std::vector<manifest::UrlScopeEntry> deny;
  const auto take = [&](const manifest::UrlScope& scope) {
    allow.insert(allow.end(), scope.allow.begin(), scope.allow.end());
    deny.insert(deny.end(), scope.deny.begin(), scope.deny.end());
  };
  {
    // Table first, then each cache: the one lock order of the table.
    const std::lock_guard lock(table.lock());
    for (const std::uint64_t id : command_scopes) {
      const auto lists = table.command_scopes.find(id);
      // An id without lists adds nothing; the other ids still count.
      if (lists == table.command_scopes.end()) continue;
      auto& slot = table.command_scope_caches()[id];
      if (!slot) slot = std::make_unique<manifest::CommandScopeCache>();
      const std::lock_guard cache_lock(slot->lock);
      // Patterns are compiled on first use and kept in the slot, so later calls copy them without
      // compiling again.
      if (!slot->url_scope) slot->url_scope = to_url_scope(lists->second);
      take(*slot->url_scope);
    }
    manifest::ComponentScopeCache& cache = table.component_scope_cache();
    const std::lock_guard cache_lock(cache.lock);
    auto cached = cache.url_scopes.find("opener");
    // A table without an opener scope gets an empty one cached, which spares the next call the
    // lookup.
    if (cached == cache.url_scopes.end()) {
      const auto lists = table.component_scopes.find("opener");
      manifest::UrlScope scope = lists == table.component_scopes.end() ? manifest::UrlScope{} : to_url_scope(lists->second);
      cached = cache.url_scopes.emplace("opener", std::move(scope)).first;
    }
    take(cached->second);
  }

  const auto refused = [&] { return error_text("opening this address is not allowed: " + std::string(url)); };
  // Deny is tested first over the joined lists, so one scope's denial overrides an allowance from
  // any other.
  if (std::any_of(deny.begin(), deny.end(), [&](const auto& e) { return url_entry_matches(e, url, with_app); })) {
    return refused();
  }
  if (std::any_of(allow.begin(), allow.end(), [&](const auto& e) { return url_entry_matches(e, url, with_app); })) {
    return Done{};
  }
  // Also the result when both lists are empty: an address needs an explicit allowance.
  return refused();
}

}  // namespace tarsel::host
