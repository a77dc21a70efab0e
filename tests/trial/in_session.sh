#!/usr/bin/env bash
# Inside the X and D-Bus session of run_trial.sh: runs tools/trial.sh and acts as its user.
#   in_session.sh <repository> <service port> <work folder> <tarsel-close-window>
set -u
repo=$1; port=$2; work=$3; close_window=$4
service=http://127.0.0.1:$port
log=$work/trial.log
user=TRS-U0042
password=kavo-demo-42

# The program keeps its sign-in in the desktop's keychain: an unlocked gnome-keyring, as on a
# desktop after logging in.
printf 'e2e-keyring-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null

echo $$ > "$work/session.pid"
status=0
started=$SECONDS
pass() { echo "PASS $* ($((SECONDS - started)) s)"; }
fail() { echo "FAIL $* ($((SECONDS - started)) s)"; status=1; }

# trial.sh runs in a process group of its own (setsid), so that every process it started (the
# service, the program, the program's web processes) can be ended on any way out of this case.
trial_pid=''
trial_done=''
trial_status=''
completed=''
stop_trial() {
  [ -n "$trial_pid" ] || return 0
  if kill -0 -- "-$trial_pid" 2>/dev/null; then
    kill -TERM -- "-$trial_pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 -- "-$trial_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$trial_pid" 2>/dev/null
  fi
  wait "$trial_pid" 2>/dev/null
}
finish() {
  stop_trial
  # Only a run to the last check counts as passed.
  [ -n "$completed" ] || { [ "$status" -ne 0 ] || fail "the case ended before its last check"; }
  if [ "$status" -ne 0 ]; then
    echo "---- last lines of the trial's output"; tail -n 40 "$log" 2>/dev/null
  fi
  exit "$status"
}
trap finish EXIT
trap 'fail "interrupted"; exit' INT TERM

# A picture of the screen into $TARSEL_TRIAL_SHOTS/<name>.xwd when that folder is set (to check
# the places clicked by eye).
shot() {
  if [ -n "${TARSEL_TRIAL_SHOTS:-}" ] && command -v xwd >/dev/null 2>&1; then
    xwd -root -silent > "$TARSEL_TRIAL_SHOTS/$1.xwd" 2>/dev/null || true
  fi
}

trial_alive() { [ -z "$trial_done" ] && kill -0 "$trial_pid" 2>/dev/null; }

# ---- the test mining service's control interface -----------------------------------------------
control() { curl -sf --max-time 10 "$service/__control/$1"; }
# Reads JSON from standard input and prints what the expression (of `v`) gives.
json() {
  node -e 'let s = ""; process.stdin.on("data", (d) => { s += d; }).on("end", () => {
    let v; try { v = JSON.parse(s); } catch (e) { process.exit(1); }
    const r = (new Function("v", "return (" + process.argv[1] + ");"))(v);
    process.stdout.write(String(r)); });' "$1"
}
# How many requests the service logged with this method and path (without query).
requests() { control requests | json "v.filter((r) => r.method === '$1' && r.pathname === '$2').length" || echo 0; }
# Sign-in requests so far.
logins() { control requests | json "v.filter((r) => r.method === 'POST' && r.pathname === '/api/auth/login').length" || echo 0; }
accepted_blocks() { control ledger | json "v.blocks.filter((b) => b.username === '$user').length" || echo 0; }
signed_in_sessions() { control "account/$user" | json "v.sessions.length" || echo 0; }

# Waits up to $1 seconds until the command in the other arguments prints something other than 0
# (or nothing); fails early when the trial ends.
wait_until() {
  local seconds=$1; shift
  local until=$((SECONDS + seconds)) value
  while [ $SECONDS -lt $until ]; do
    trial_alive || return 1
    value=$("$@" 2>/dev/null)
    if [ -n "$value" ] && [ "$value" != 0 ]; then return 0; fi
    sleep 1
  done
  return 1
}

# ---- the trial command, as a user runs it --------------------------------------------------------
cd "$repo" || exit
setsid bash tools/trial.sh > "$log" 2>&1 < /dev/null &
trial_pid=$!

# The build comes first: a minute or two on CI, longer on a loaded machine.
window=''
until=$((SECONDS + 600))
while [ $SECONDS -lt $until ]; do
  if ! trial_alive; then break; fi
  window=$(xdotool search --onlyvisible --class '^ch\.tarsel\.miner$' 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  sleep 0.5
done
if [ -z "$window" ]; then
  if trial_alive; then fail "no window of the program appeared within 600 s"
  else wait "$trial_pid"; fail "the trial ended (status $?) before the program showed its window"; fi
  exit
fi
pass "trial.sh built the program and its window $window appeared"
if grep -qF "test mining service at $service" "$log" && grep -q "user name:  $user" "$log" \
   && grep -q "password:   $password" "$log"; then
  pass "trial.sh started the service at $service and printed the demo account"
else
  fail "trial.sh did not announce the service at $service with the demo account"
fi
if control work >/dev/null; then pass "the service answers at $service"; else fail "the service does not answer at $service"; fi

eval "$(xdotool getwindowgeometry --shell "$window")"
win_x=$X; win_y=$Y; win_w=$WIDTH; win_h=$HEIGHT
echo "INFO window at $win_x,$win_y size ${win_w}x$win_h"
# A point of the window given for its 1240x820 layout.
at() { echo "$((win_x + $1 * win_w / 1240)) $((win_y + $2 * win_h / 820))"; }

# ---- sign-in ---------------------------------------------------------------------------------------
# The sign-in screen puts the focus into the user-name field by itself; nothing tells from
# outside when the page is ready, so the first attempt comes after a pause, and a later attempt
# clicks into the user-name field first (replacing what an early attempt may have left in it).
signed_in=''
for attempt in 1 2 3 4; do
  sleep $((attempt == 1 ? 5 : 2))
  shot "signin-$attempt"
  before=$(logins)
  if [ "$attempt" = 1 ]; then
    # shellcheck disable=SC2046
    xdotool mousemove $(at 620 410)
  else
    # shellcheck disable=SC2046
    xdotool mousemove $(at 620 380) click 1
    sleep 0.5
    xdotool key ctrl+a
  fi
  xdotool type --delay 40 -- "$user"
  xdotool key Return
  sleep 0.3
  [ "$attempt" = 1 ] || xdotool key ctrl+a
  xdotool type --delay 40 -- "$password"
  xdotool key Return
  if wait_until 30 requests GET /api/me; then signed_in=yes; break; fi
  trial_alive || break
  echo "INFO sign-in attempt $attempt: $(($(logins) - before)) sign-in request(s), no session yet"
done
if [ -z "$signed_in" ]; then fail "the demo account's sign-in did not reach /api/me"; exit; fi
sessions=$(signed_in_sessions)
if [ "${sessions:-0}" -ge 1 ]; then pass "signed in as $user with typed keys ($sessions session on the service, GET /api/me answered)"
else fail "GET /api/me was asked but the service holds no session of $user"; fi

# ---- mining ----------------------------------------------------------------------------------------
# The miner view comes first after the sign-in; its big start button is near (521, 405).
sleep 3
shot miner
mining=''
for attempt in 1 2; do
  # shellcheck disable=SC2046
  xdotool mousemove $(at 521 405) click 1
  # Mining asks the service for work; the page does not ask for it before.
  if wait_until 60 requests GET /api/kavo/work; then mining=yes; break; fi
  trial_alive || break
  echo "INFO start click $attempt: no request for work yet"
done
if [ -z "$mining" ]; then fail "the start button did not start mining (no request for work)"; exit; fi
pass "the start button started mining (the page asked for work)"

if wait_until 180 accepted_blocks; then
  pass "the service accepted a block mined by $user: $(control ledger | json "JSON.stringify(v.blocks.filter((b) => b.username === '$user').map((b) => b.height))")"
else
  fail "no block of $user accepted within 180 s: $(control ledger | json "JSON.stringify(v.submissions.slice(-5))")"
  exit
fi

# ---- closing the window ends the trial -----------------------------------------------------------------
# The close button, as the window manager passes it on.
if ! "$close_window" "$window"; then fail "the window could not be asked to close"; exit; fi
until=$((SECONDS + 60))
while [ $SECONDS -lt $until ] && kill -0 "$trial_pid" 2>/dev/null; do sleep 0.2; done
if kill -0 "$trial_pid" 2>/dev/null; then
  fail "trial.sh still runs 60 s after the window was closed"; exit
fi
wait "$trial_pid"; trial_status=$?; trial_done=yes
if [ "$trial_status" = 0 ]; then pass "trial.sh ended with status 0 when the window closed"
else fail "trial.sh ended with status $trial_status when the window closed"; fi
# The connection is refused once the service is gone (curl: 7, could not connect).
curl -s --max-time 5 -o /dev/null "$service/__control/work"; curl_status=$?
if [ "$curl_status" = 7 ]; then pass "the service's port $port is closed after the trial"
else fail "the service's port $port still answers after the trial (curl status $curl_status)"; fi
for _ in $(seq 1 100); do kill -0 -- "-$trial_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 -- "-$trial_pid" 2>/dev/null; then
  fail "processes of the trial are left: $(pgrep -g "$trial_pid" -a | tr '\n' ';')"
else
  pass "no process of the trial is left"
fi
completed=yes
exit
