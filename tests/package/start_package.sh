#!/usr/bin/env bash
# Unpacks the Debian package into a throwaway root and starts the program it holds under its own
# Xvfb and D-Bus session, in a fresh home: its window must appear. Reports the window's class,
# which the desktop entry's StartupWMClass names.
#   start_package.sh <package.deb>
set -euo pipefail
deb=$1

work=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-package-start.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/tarsel-miner
[ -x "$program" ] || { echo "FAIL no program in the package"; exit 1; }
wm_class=$(sed -n 's/^StartupWMClass=//p' "$work/root/usr/share/applications/ch.tarsel.miner.desktop")

export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Software rendering only: CI machines have no GPU, and may run as root.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11

# Inside the X session: start the program, wait up to 60 s for its window, report, close it.
cat > "$work/in_session.sh" <<'SESSION'
set -u
program=$1; wm_class=$2; log=$3
"$program" > "$log" 2>&1 &
pid=$!
window=
# The window manager matches StartupWMClass against either part of WM_CLASS.
pattern="^$(printf '%s' "$wm_class" | sed 's/[.]/\\./g')\$"
for _ in $(seq 1 600); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "FAIL the program ended before showing a window"; cat "$log"; exit 1
  fi
  # Found by its class or by its title, in one search: the class is judged below, from the
  # window itself, so a window that appears between two searches is not judged by which one
  # saw it first.
  window=$( (xdotool search --onlyvisible --classname "$pattern"; xdotool search --onlyvisible --class "$pattern";
             xdotool search --onlyvisible --name '^Tarsel Miner$') 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  sleep 0.1
done
status=0
if [ -z "$window" ]; then
  echo "FAIL no window of the program appeared within 60 s"; cat "$log"; status=1
else
  echo "PASS window $window appeared: title '$(xdotool getwindowname "$window")', geometry $(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')"
  # WM_CLASS(STRING) = "instance", "class"; either part may match.
  class=$(xprop -id "$window" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS(STRING) = //p')
  matched=
  for part in $(printf '%s\n' "$class" | tr ',' '\n' | sed 's/^ *"//; s/"$//'); do
    [ "$part" = "$wm_class" ] && matched=yes
  done
  if [ -n "$matched" ]; then
    echo "PASS window class $class matches StartupWMClass=$wm_class"
  else
    # The desktop could not match this window to the desktop entry: no icon, no grouping.
    echo "FAIL the window's class is ${class:-not set}, not StartupWMClass=$wm_class"; status=1
  fi
fi
kill "$pid" 2>/dev/null
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -9 "$pid" 2>/dev/null
exit $status
SESSION
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$work/in_session.sh" "$program" "$wm_class" "$work/program.log"
