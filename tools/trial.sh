#!/usr/bin/env bash
# A local trial without any account elsewhere: builds the program pointed at the local test
# mining service, starts that service with its demo account, runs the program in the
# foreground and stops the service when the program closes.
#   bash tools/trial.sh            (service port 8787; another with TARSEL_TRIAL_PORT=<port>)
# For automated runs: TARSEL_TRIAL_SKIP_INSTALL=1 skips tools/install-deps.sh (the dependencies
# are already there), TARSEL_TRIAL_BUILD_DIR=<folder> builds in that folder (default build/trial).
set -euo pipefail
cd "$(dirname "$0")/.."

port=${TARSEL_TRIAL_PORT:-8787}
if ! [[ $port =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "trial: TARSEL_TRIAL_PORT must be a port number (1-65535), not '$port'" >&2
  exit 2
fi
service_url=http://127.0.0.1:$port
build_dir=${TARSEL_TRIAL_BUILD_DIR:-build/trial}

[ "${TARSEL_TRIAL_SKIP_INSTALL:-}" = 1 ] || bash tools/install-deps.sh
# The service's one npm dependency (Keccak-256), from the pinned set in tests/.
[ -d tests/node_modules/@noble/hashes ] || npm ci --prefix tests --no-audit --no-fund --loglevel=error

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_WITH_BENCH=OFF \
  -DTARSEL_SERVICE_URL="$service_url"
cmake --build "$build_dir" --target tarsel-miner

service_log=$(mktemp "${TMPDIR:-/tmp}/tarsel-trial-service.XXXXXX")
service_pid=
stop_service() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -f "$service_log"
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

node tests/service/server.mjs --port "$port" > "$service_log" 2>&1 &
service_pid=$!
# The service announces itself with one first line: "Tarsel test mining service at <address>".
for _ in $(seq 1 100); do
  grep -q "^Tarsel test mining service at " "$service_log" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qxF "Tarsel test mining service at $service_url" "$service_log"; then
  echo "trial: the test mining service did not start at $service_url (is the port taken? set TARSEL_TRIAL_PORT):" >&2
  cat "$service_log" >&2
  exit 1
fi

# The demo account, from the service's own account table.
demo_user=TRS-U0042
demo_password=$(node --input-type=module -e "
  const { ACCOUNTS } = await import('./tests/service/service.mjs');
  process.stdout.write(ACCOUNTS['$demo_user'].password);" 2>/dev/null) || demo_password="(see the service's lines below)"

cat <<BANNER

  Tarsel Miner trial — test mining service at $service_url
  Sign in with the demo account:
      user name:  $demo_user
      password:   $demo_password
  The page's server address defaults to this service. Close the window to end the trial.

BANNER
sed 1d "$service_log"

status=0
"$build_dir/src/main/tarsel-miner" || status=$?
exit "$status"
