# Sourced by the end-to-end runners: a fresh home of the case's own and, where asked, a fake
# default browser that records what it is asked to open.
#   fresh_session <work dir>   HOME, XDG folders and software rendering, all under <work dir>
#   fake_browser <work dir>    http, https, mailto and tel open a recorder; sets `opened` to its
#                              record file

fresh_session() {
  local work=$1
  export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -p "$HOME" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # Software rendering only: CI machines have no GPU, and may run as root.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
}

fake_browser() {
  local work=$1
  opened=$work/opened.txt
  cat > "$work/fake-browser" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >> "$opened"
SCRIPT
  chmod +x "$work/fake-browser"
  cat > "$XDG_DATA_HOME/applications/tarsel-e2e-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Fake browser
Exec=$work/fake-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;
NoDisplay=true
DESKTOP
  cat > "$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/https=tarsel-e2e-browser.desktop
x-scheme-handler/http=tarsel-e2e-browser.desktop
x-scheme-handler/mailto=tarsel-e2e-browser.desktop
x-scheme-handler/tel=tarsel-e2e-browser.desktop
MIME
}
