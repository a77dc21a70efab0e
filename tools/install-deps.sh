#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (run as root, or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libbrotli-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  xvfb xauth dbus dbus-x11 gnome-keyring
  fonts-symbola
  dpkg-dev desktop-file-utils appstream xdotool x11-utils
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq "${packages[@]}" >/dev/null

# Node test tooling (page tests, test mining service): exactly the set pinned in tests/package-lock.json.
npm ci --prefix "$(dirname "$0")/../tests" --no-audit --no-fund >/dev/null
