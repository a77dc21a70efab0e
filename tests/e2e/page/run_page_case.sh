#!/usr/bin/env bash
# Runs one end-to-end case of the page: the local test mining service on 127.0.0.1, and the real
# program (through the e2e harness, which runs the program's own start-up) under its own Xvfb
# and D-Bus session with gnome-keyring, in a fresh home, with a fake default browser that records
# what it is asked to open. The scenario files drive the page with real pointer and key events.
#
#   run_page_case.sh <harness> <case> [--shots DIR] [--minutes N] [--out DIR]
#
# Cases: signin, mining, views (tests); shots (screenshots into --shots DIR); measure (mining for
# --minutes, script time per statistics poll and memory each minute); soak (--minutes of mining
# with job changes, restarts and sign-outs, then the ledger comparison and the memory table).
# --out keeps the case's files (engine record, service log, memory table) in DIR.
set -euo pipefail
harness=$1; case_name=$2; shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../.." && pwd)
shots=''; minutes=''; out=''
while [ $# -gt 0 ]; do
  case $1 in
    --shots) shots=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done

if [ ! -d "$repo/tests/node_modules/@noble/hashes" ]; then
  echo "FAIL the Node test tooling is not installed: run  npm ci --prefix tests"; exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarsel-page-e2e.XXXXXX")
service_pid=''
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [ -n "$out" ]; then mkdir -p "$out"; cp -r "$work"/. "$out"/ 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the same environment as the host's cases (run_case.sh) -------------------------------------
. "$here/../fresh_session.sh"
fresh_session "$work"
fake_browser "$work"

# ---- the test mining service --------------------------------------------------------------------
service_args=(--port 0 --host 127.0.0.1)
case $case_name in
  mining) service_args+=(--target "$(node -e 'console.log((1n << 232n).toString())')") ;;
  measure|quiet) service_args+=(--target "$(node -e 'console.log((1n << 228n).toString())')") ;;
  soak) service_args+=(--target "$(node -e 'console.log((1n << 228n).toString())')" --job-every-ms 4000) ;;
  shots) service_args+=(--target "$(node -e 'console.log((1n << 228n).toString())')") ;;
esac
node "${TARSEL_E2E_SERVICE:-$repo/tests/service/server.mjs}" "${service_args[@]}" > "$work/service.out" 2> "$work/service.err" &
service_pid=$!
service=''
for _ in $(seq 1 300); do
  service=$(sed -n '1s/^Tarsel test mining service at //p' "$work/service.out" 2>/dev/null || true)
  [ -n "$service" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$service" ]; then echo "FAIL the test mining service did not start"; cat "$work/service.err"; exit 1; fi
echo "INFO test mining service at $service"

# ---- scenarios: E2E settings + helpers + the case, as one async function body --------------------
# scenario <output> <case file> [<json settings merged into E2E>]
scenario() {
  local file=$1 part=$2 extra=${3:-'{}'}
  {
    printf 'const E2E = Object.assign(%s, %s);\n' \
      "{\"service\": \"$service\", \"shots\": \"$shots\", \"minutes\": ${minutes:-0}, \"slow\": ${TARSEL_E2E_SLOW:-1}}" "$extra"
    cat "$here/lib.js"
    printf 'try {\n'
    cat "$here/$part"
    printf '\n} catch (e) {\n  check("scenario ran to its end", false, String(e && e.stack ? e.message + " @ " + e.stack : e));\n}\n'
    printf 'await pointerAway().catch(() => {});\nreturn checks;\n'
  } > "$file"
}

# Runs the harness inside one X server and one D-Bus session with an unlocked gnome-keyring:
# each argument is one harness run, as "<scenario file> <harness options...>".
# Memory of the program and all its processes is written each minute when MEMORY_EVERY is set.
in_session() {
  cat > "$work/inside.sh" <<'INSIDE'
set -u
harness=$1; work=$2; shift 2
printf 'e2e-keyring-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
status=0
for run in "$@"; do
  # shellcheck disable=SC2086
  "$harness" $run 2>> "$work/harness.err" &
  pid=$!
  if [ -n "${MEMORY_EVERY:-}" ]; then
    bash "$work/memory.sh" "$pid" "$MEMORY_EVERY" >> "$work/memory.txt" &
    sampler=$!
  fi
  wait "$pid" || status=1
  if [ -n "${MEMORY_EVERY:-}" ]; then kill "$sampler" 2>/dev/null; fi
done
exit $status
INSIDE
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$work/inside.sh" "$harness" "$work" "$@" \
    2>> "$work/session.err"
}

# One line per sample: minute, then rss/pss (KiB) of the program, the web process, the network
# process and all of them together.
cat > "$work/memory.sh" <<'MEMORY'
pid=$1; every=$2; n=0
tree() { echo "$1"; for c in $(pgrep -P "$1"); do tree "$c"; done; }
while kill -0 "$pid" 2>/dev/null; do
  sleep "$every"; n=$((n + 1))
  line="sample $n"; total_rss=0; total_pss=0
  for p in $(tree "$pid"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    name=$(cat "/proc/$p/comm" 2>/dev/null || echo '?')
    rss=$(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    line="$line $name=$rss/$pss"
    total_rss=$((total_rss + ${rss:-0})); total_pss=$((total_pss + ${pss:-0}))
  done
  echo "$line all=$total_rss/$total_pss"
done
MEMORY

options='--driver --console --record-engine '"$work"'/engine.jsonl'
status=0
case $case_name in
  signin)
    scenario "$work/first.js" signin_first.js
    scenario "$work/again.js" signin_again.js
    in_session "$work/first.js $options --close-at-end --timeout-seconds 300" \
               "$work/again.js $options --timeout-seconds 300" || status=1
    ;;
  mining)
    scenario "$work/mining.js" mining.js
    in_session "$work/mining.js $options --language en-GB --timeout-seconds 600" || status=1
    ;;
  views)
    scenario "$work/views.js" views.js
    in_session "$work/views.js $options --timeout-seconds 600" | tee "$work/views.out" || status=1
    ;;
  shots)
    [ -n "$shots" ] || { echo "shots needs --shots DIR"; exit 2; }
    mkdir -p "$shots"
    scenario "$work/it.js" shots_signin.js '{"tag": "it"}'
    scenario "$work/de.js" shots_signin.js '{"tag": "de"}'
    scenario "$work/main.js" shots_main.js
    scenario "$work/de-views.js" shots_lang.js '{"tag": "de"}'
    scenario "$work/fr-views.js" shots_lang.js '{"tag": "fr"}'
    in_session "$work/it.js $options --timeout-seconds 300" \
               "$work/de.js $options --language de-CH --timeout-seconds 300" \
               "$work/main.js $options --language en-GB --timeout-seconds 900" \
               "$work/de-views.js $options --language de-CH --timeout-seconds 300" \
               "$work/fr-views.js $options --language fr-CH --timeout-seconds 300" || status=1
    ;;
  measure|soak|quiet)
    [ -n "$minutes" ] || { echo "$case_name needs --minutes N"; exit 2; }
    extra=${TARSEL_E2E_EXTRA:-"{}"}
    scenario "$work/$case_name.js" "$case_name.js" "$extra"
    export MEMORY_EVERY=60
    in_session "$work/$case_name.js $options --language en-GB --timeout-seconds $(( minutes * 60 + 900 ))" || status=1
    if [ "$case_name" = soak ]; then
      node "$here/soak_report.mjs" "$work/engine.jsonl" "$service" "$work/memory.txt" || status=1
    else
      node "$here/soak_report.mjs" - - "$work/memory.txt" || status=1
    fi
    ;;
  *)
    echo "unknown case $case_name"; exit 2 ;;
esac

# ---- checks outside the page ----------------------------------------------------------------------
if [ "$case_name" = views ]; then
  # The digest calculator and the text tool against this runner's own Keccak-256 (@noble/hashes).
  node "$here/keccak_check.mjs" < "$work/views.out" || status=1
  # The explorer link the scenario clicked reaches the default browser.
  url=$(sed -n 's/^INFO RESULT explorer "\(.*\)"$/\1/p' "$work/views.out" | head -1)
  if [ -z "$url" ]; then
    echo "FAIL the scenario did not report the explorer address it clicked"; status=1
  else
    # The handler runs as a process of its own: give a loaded machine time to start it.
    for _ in $(seq 1 150); do grep -qxF "$url" "$opened" 2>/dev/null && break; sleep 0.1; done
    if grep -qxF "$url" "$opened" 2>/dev/null; then echo "PASS the default browser got $url"
    else echo "FAIL the default browser did not get $url"; cat "$opened" 2>/dev/null || true; status=1; fi
  fi
fi

if [ $status -ne 0 ]; then
  echo "---- last lines of the harness's standard error"; tail -n 40 "$work/harness.err" 2>/dev/null || true
  echo "---- X and D-Bus session"; tail -n 10 "$work/session.err" 2>/dev/null || true
  echo "---- service"; tail -n 20 "$work/service.err" 2>/dev/null || true
fi
exit $status
