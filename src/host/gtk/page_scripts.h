// The scripts the host adds to the pages of its own scheme: the bridge (the global
// `tarselHost` with `invoke`), the URL opener's script (the `opener` member and the rule that
// hands links meant for a new window to the system browser), and the relay that runs in an
// isolated script world and carries bridge messages to the host when the `ipc` scheme fails.
// Their texts live in scripts/*.js and are embedded unchanged at build time. Every script
// checks the frame's own address first: the allow-list that the host gives WebKit already
// limits them to its scheme, and this keeps them inert should that ever widen. The bridge and
// the relay carry the invoke key where their text says @INVOKE_KEY@ (once each).
//
// Threading: pure text; call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarsel::host::gtk {

// Names shared by the scripts and the host's handlers.
inline constexpr std::string_view kBridgeGlobal = "tarselHost";
inline constexpr std::string_view kRelayWorld = "tarsel-relay";
inline constexpr std::string_view kRelayHandler = "tarselRelay";
inline constexpr std::string_view kCallbackHeader = "Tarsel-Callback";
inline constexpr std::string_view kErrorHeader = "Tarsel-Error";
inline constexpr std::string_view kInvokeKeyHeader = "Tarsel-Invoke-Key";

// The bytes of scripts/<name> as embedded, by the path "/<name>"; empty for any other path.
[[nodiscard]] std::string_view embedded_page_script(std::string_view path) noexcept;

// The bridge script carrying `invoke_key`.
[[nodiscard]] std::string render_bridge_script(std::string_view invoke_key);

// The relay script carrying `invoke_key`; it belongs to the isolated world only.
[[nodiscard]] std::string render_relay_script(std::string_view invoke_key);

// The opener's script; it needs no key, it calls through the bridge.
[[nodiscard]] std::string_view opener_script() noexcept;

}  // namespace tarsel::host::gtk
