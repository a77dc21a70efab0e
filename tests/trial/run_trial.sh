#!/usr/bin/env bash
# The trial command end to end, as a newcomer runs it: tools/trial.sh itself builds the program
# pointed at the local test mining service, starts the service and the program. Under its own
# Xvfb and D-Bus session with an unlocked gnome-keyring, in a fresh home, this case signs in with
# the demo account through real key presses, starts mining with the big start button, waits for
# a block the service accepted, closes the window and checks that the trial ended and stopped
# its service.
#
#   run_trial.sh <build folder for the trial's program> <tarsel-close-window>
#
# Environment: TARSEL_TRIAL_SHOTS=<folder> keeps pictures of the screen (xwd) before each sign-in
# attempt and before the start button is clicked, to check the places clicked by eye.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build_dir=$1; close_window=$2

for tool in xvfb-run dbus-run-session gnome-keyring-daemon xdotool curl node; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL $tool is not installed (tools/install-deps.sh installs it)"; exit 1; }
done
if [ ! -d "$repo/tests/node_modules/@noble/hashes" ]; then
  echo "FAIL the Node test tooling is not installed: run  npm ci --prefix tests"; exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-trial-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A fresh home: no stored sign-in, no settings, the page's default server address.
. "$repo/tests/e2e/fresh_session.sh"
fresh_session "$work"

# A port free right now, for the trial's service (the program is built pointed at it).
port=$(node -e "const s = require('net').createServer().listen(0, '127.0.0.1', () => {
  process.stdout.write(String(s.address().port)); s.close(); });")
[[ $port =~ ^[0-9]+$ ]] || { echo "FAIL no free port found"; exit 1; }
echo "INFO trial service port $port, program built in $build_dir"

# The CI machine has already installed the dependencies; the build shares the machine with
# other tests.
export TARSEL_TRIAL_PORT=$port TARSEL_TRIAL_SKIP_INSTALL=1 TARSEL_TRIAL_BUILD_DIR=$build_dir
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

# The session runs in the background so that a signal to this case (Ctrl+C, a time-out) reaches
# the session's own clean-up, which ends every process of the trial.
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  bash "$here/in_session.sh" "$repo" "$port" "$work" "$close_window" 2> "$work/session.err" &
session=$!
on_signal() {
  if [ -s "$work/session.pid" ]; then kill -TERM "$(cat "$work/session.pid")" 2>/dev/null
  else kill -TERM "$session" 2>/dev/null; fi
  wait "$session" 2>/dev/null
  echo "FAIL interrupted"
  exit 143
}
trap on_signal INT TERM
status=0
wait "$session" || status=$?
if [ $status -ne 0 ]; then
  echo "---- X and D-Bus session"; tail -n 15 "$work/session.err" 2>/dev/null || true
fi
exit $status
