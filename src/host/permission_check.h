// The host's check of a page's request against the permission table, and the URL opener's
// check of the address it is asked to open. Pure logic over manifest::PermissionTable, no GUI.
//
// Threading: call on any thread; each check takes the table's lock for its duration (and the
// component-scope cache's lock inside it, in that order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/permission_table.h"
#include "pow/result.h"

namespace tarsel::host {

// Where the requesting page came from.
struct RequestOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::string url;  // remote only: the page's address

  [[nodiscard]] static RequestOrigin local() { return {}; }
  [[nodiscard]] static RequestOrigin remote(std::string page_url) {
    return {Kind::remote, std::move(page_url)};
  }
};

// Local exactly when the page was served by the application's asset scheme
// ("tarsel://localhost", followed by nothing, "/", "?" or "#").
[[nodiscard]] RequestOrigin origin_of_page(std::string_view page_url);

// "plugin:<component>|<command>": the component up to the first "|", the command up to the
// next "|" (empty when there is no "|").
struct ComponentCommand {
  std::string component;
  std::string command;
};
[[nodiscard]] std::optional<ComponentCommand> parse_component_command(std::string_view command_text);

struct PageRequest {
  std::string_view command;        // e.g. "plugin:opener|open_url" or "miner_stats"
  std::string_view window_label;   // e.g. "main"
  std::string_view webview_label;  // e.g. "main"
  RequestOrigin origin;
};

struct RequestDecision {
  bool allowed = false;
  std::string refusal;                         // the rejection text when not allowed
  std::optional<ComponentCommand> component;   // set for component commands: route here
  std::vector<std::uint64_t> command_scopes;   // of the grant entries that matched (none here)
};

// Decides one request. Component commands are always checked; application commands (no
// "plugin:" prefix) only when the request is remote (the table has no manifest for them), and
// a remote request is then refused because nothing grants them. An allowed application
// command has no `component`: hand it to the command dispatcher.
[[nodiscard]] RequestDecision check_request(const manifest::PermissionTable& table,
                                            const PageRequest& request);

// The opener's check for "plugin:opener|open_url": admitted when no application is named
// (`with_app` empty), no denied value matches and an allowed value matches the whole address.
// Fills the component-scope cache on first use. Fails with the opener's error text.
[[nodiscard]] Status check_opener_url(const manifest::PermissionTable& table,
                                      const std::vector<std::uint64_t>& command_scopes,
                                      std::string_view url,
                                      std::optional<std::string_view> with_app = std::nullopt);

}  // namespace tarsel::host
