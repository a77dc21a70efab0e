// The host components the page can reach through "plugin:<name>|<command>": the URL opener,
// the application's identity queries, the window's title, the keychain holding the sign-in
// token, and the granted core commands this host does not offer (answered with a clear text).
// Each handler answers its call exactly once.
//
// Threading: handlers are called on the main thread. The opener's launch and every keychain
// operation finish later; their answers go through the request's responder, which may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/gtk/request_gate.h"
#include "manifest/permission_table.h"
#include "pow/result.h"

namespace tarsel::host::gtk {

// Opens an address with the desktop's default handler and reports the outcome once.
using UrlLauncher = std::function<void(std::string url, std::function<void(Status)> done)>;
// Shows files in the file manager and reports the outcome once.
using ItemRevealer =
    std::function<void(std::vector<std::string> paths, std::function<void(Status)> done)>;

void launch_with_default_handler(std::string url, std::function<void(Status)> done);
void reveal_in_file_manager(std::vector<std::string> paths, std::function<void(Status)> done);

[[nodiscard]] ComponentHandler make_opener_component(const manifest::PermissionTable& permissions,
                                                     UrlLauncher launch = launch_with_default_handler,
                                                     ItemRevealer reveal = reveal_in_file_manager);

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
  std::string host_version;
};
[[nodiscard]] ComponentHandler make_app_component(AppIdentity identity);

// "title" answers the window's current title; the other granted window queries are not offered.
[[nodiscard]] ComponentHandler make_window_component(std::function<std::string()> current_title);

// Every command of `component` answers that this host does not offer it.
[[nodiscard]] ComponentHandler make_unsupported_component(std::string component);
[[nodiscard]] std::string unsupported_text(std::string_view component, std::string_view command);

// The sign-in token in the platform's credential storage. The operations run one at a time on
// one thread of the component's own, with at most `max_pending` calls queued or running; a call
// past that is refused at once. Each call is abandoned `timeout` after it was made, queued or
// not: a missing or locked keyring can otherwise block for a long time (or forever, behind a
// password prompt). A token is at most kMaxTokenBytes long and holds no U+0000: the storage
// keeps C strings, and anything else would be cut short rather than refused.
inline constexpr std::size_t kMaxTokenBytes = 16 * 1024;

enum class KeychainOperation { get, set, remove };
// What the storage did: for get, the stored text or nothing; for set and remove, nothing. An
// error text is the whole failure the page sees.
using KeychainOutcome = Result<std::optional<std::string>>;
// Runs one operation, blocking; `cancel` is a GCancellable that the timeout cancels.
using KeychainBackend =
    std::function<KeychainOutcome(KeychainOperation operation, const std::string& token, void* cancel)>;

struct KeychainOptions {
  std::string schema_name;  // e.g. "<identifier>.SignInToken"
  std::chrono::milliseconds timeout{8000};
  std::size_t max_pending = 32;
  KeychainBackend backend;  // empty: the Secret Service under `schema_name`
};
[[nodiscard]] ComponentHandler make_keychain_component(KeychainOptions options);

// Why `token` cannot be stored, if it cannot.
[[nodiscard]] std::optional<std::string> token_refusal(std::string_view token);

}  // namespace tarsel::host::gtk
