#!/usr/bin/env bash
# Runs one end-to-end case of the real application under its own Xvfb and D-Bus session, in a
# fresh home of its own (data, config, cache), with a fake default browser that records what it
# is asked to open.
#   run_case.sh <harness> <scenario dir> <case> [<silent secret service>]
set -euo pipefail
harness=$1; scenarios=$2; case_name=$3; silent_service=${4:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "${BASH_SOURCE[0]}")/fresh_session.sh"
fresh_session "$work"
fake_browser "$work"

in_x() { xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; }

case $case_name in
  main)
    in_x dbus-run-session -- "$harness" "$scenarios/main_scenario.js" --window-checks --relay-checks --remote-page
    # What the fake browser was asked to open, in order of the scenario.
    for url in https://example.com/e2e-open https://example.com/click-blank https://example.com/click-ctrl; do
      # The handler runs as a process of its own: give a loaded machine time to start it.
      for i in $(seq 1 100); do grep -qxF "$url" "$opened" 2>/dev/null && break; sleep 0.1; done
      grep -qxF "$url" "$opened" || { echo "FAIL the default handler did not get $url"; cat "$opened" 2>/dev/null; exit 1; }
      echo "PASS the default handler got $url"
    done
    if grep -q -e '^file:' -e 'example.com/plain' -e 'example.com/alt' "$opened"; then
      echo "FAIL the default handler got an address it should not have"; cat "$opened"; exit 1
    fi
    echo "PASS no other address reached the default handler"
    ;;
  keychain)
    in_x dbus-run-session -- sh -c '
      printf "e2e-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec "$0" "$1"' "$harness" "$scenarios/keychain_scenario.js"
    ;;
  no-keychain)
    # A session bus that offers no Secret Service at all.
    cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$work</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
    in_x dbus-run-session --config-file="$work/bus.conf" -- "$harness" "$scenarios/no_keychain_scenario.js"
    ;;
  silent-keychain)
    in_x dbus-run-session -- sh -c '
      "$0" > "$2/silent.out" & service=$!
      for i in $(seq 1 100); do grep -q ready "$2/silent.out" 2>/dev/null && break; sleep 0.1; done
      "$1" "$3"; status=$?
      kill $service
      exit $status' "$silent_service" "$harness" "$work" "$scenarios/silent_keychain_scenario.js"
    ;;
  storage)
    in_x dbus-run-session -- "$harness" "$scenarios/storage_write_scenario.js" --close-at-end
    in_x dbus-run-session -- "$harness" "$scenarios/storage_read_scenario.js"
    ;;
  attack|attack-home)
    # Files a download could replace or remove: in the download folder and in the home.
    printf 'precious\n' > "$HOME/victim.txt"
    if [ "$case_name" = attack ]; then
      mkdir -p "$HOME/Downloads"
      printf 'precious too\n' > "$HOME/Downloads/victim.txt"
      printf 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n' > "$XDG_CONFIG_HOME/user-dirs.dirs"
    fi
    in_x dbus-run-session -- "$harness" "" --attack-checks --remote-page 2> "$work/stderr.txt" || { cat "$work/stderr.txt"; exit 1; }
    # A followed remote link goes to the default handler, and nothing else does.
    for i in $(seq 1 100); do grep -q '/attack$' "$opened" 2>/dev/null && break; sleep 0.1; done
    grep -q '^http://127.0.0.1:[0-9]*/attack$' "$opened" || { echo "FAIL the default handler did not get the remote link"; cat "$opened" 2>/dev/null; exit 1; }
    echo "PASS the default handler got the remote link"
    if grep -v '/attack$' "$opened" | grep -q .; then echo "FAIL the default handler got more"; cat "$opened"; exit 1; fi
    echo "PASS nothing else reached the default handler"
    # The remote page's downloads were started and refused, not merely never attempted (WebKit
    # may fold a page's second scripted download into the first: at least one is seen).
    refused=$(grep -c "refused a download" "$work/stderr.txt" || true)
    [ "$refused" -ge 1 ] || { echo "FAIL expected the remote page's downloads to be refused, saw $refused"; cat "$work/stderr.txt"; exit 1; }
    echo "PASS $refused downloads were started and refused"
    ;;
  crash)
    in_x dbus-run-session -- "$harness" "" --crash-checks 2> "$work/stderr.txt" || { cat "$work/stderr.txt"; exit 1; }
    lines=$(grep -c "web process ended" "$work/stderr.txt" || true)
    [ "$lines" = 1 ] || { echo "FAIL expected one line on standard error about the ended web process, got $lines"; cat "$work/stderr.txt"; exit 1; }
    echo "PASS one line on standard error: $(grep "web process ended" "$work/stderr.txt")"
    ;;
  files)
    in_x dbus-run-session -- "$harness" "$scenarios/file_access_scenario.js"
    ;;
  navigation)
    in_x dbus-run-session -- "$harness" "" --navigation-checks
    # Only the person's click on the page's link reaches the default handler.
    for i in $(seq 1 100); do grep -q 'nav-page-click' "$opened" 2>/dev/null && break; sleep 0.1; done
    grep -qxF https://example.com/nav-page-click "$opened" || { echo "FAIL the default handler did not get the clicked page link"; cat "$opened" 2>/dev/null; exit 1; }
    echo "PASS the default handler got the clicked page link"
    sleep 2  # a launch the program asked for late would still show up here
    if grep -vxF https://example.com/nav-page-click "$opened" | grep -q .; then
      echo "FAIL script clicks or a click inside a frame reached the default handler:"; grep -vxF https://example.com/nav-page-click "$opened"; exit 1
    fi
    echo "PASS no script click and no click inside a frame reached the default handler"
    ;;
  page-left)
    in_x dbus-run-session -- "$harness" "" --page-left-checks 2> "$work/stderr.txt" || { cat "$work/stderr.txt"; exit 1; }
    ;;
  reload-bound)
    # The notice follows the locale's language, German here.
    shot=${TARSEL_E2E_SHOTS:-$work}/stopped-page.png
    mkdir -p "$(dirname "$shot")"
    LANGUAGE=de in_x dbus-run-session -- "$harness" "" --reload-bound-checks --stopped-shot "$shot" 2> "$work/stderr.txt" \
      || { cat "$work/stderr.txt"; exit 1; }
    grep -q "not reloading it, the window says so instead" "$work/stderr.txt" \
      || { echo "FAIL no line on standard error about the notice"; cat "$work/stderr.txt"; exit 1; }
    echo "PASS standard error says why: $(grep "not reloading" "$work/stderr.txt")"
    ;;
  *)
    echo "unknown case $case_name"; exit 2
    ;;
esac
