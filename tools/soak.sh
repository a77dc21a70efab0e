#!/usr/bin/env bash
# Long run of the real program under Xvfb against the local test mining service (easy target, a
# new job every 4 s): mining restarted every minute, a sign-out and sign-in while mining every
# fourth minute; at the end the service's ledger is compared with the page's session counters
# and with every solution the engine handed out, and the memory of all processes is shown for
# each minute. Not part of the test suite.
#   tools/soak.sh MINUTES [<build dir>] [<folder to keep the run's files>]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
minutes=${1:?usage: tools/soak.sh MINUTES [build dir] [keep dir]}
build=${2:-$repo/build/e2e}
keep=${3:-}
exec bash "$repo/tests/e2e/page/run_page_case.sh" "$build/tests/e2e/tarsel-e2e-harness" soak --minutes "$minutes" ${keep:+--out "$keep"}
