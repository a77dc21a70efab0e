#!/usr/bin/env bash
# Measures the real program under Xvfb (not a test): start-up to first paint (through the
# harness, which runs the same start-up), resident memory of the program and of the web
# engine's processes it starts, and a screenshot of the window at its default size.
#   measure.sh <build dir> [<screenshot.png>]
set -euo pipefail
build=$1; shot=${2:-/tmp/tarsel-window.png}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
for i in 1 2 3 4 5; do
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$build/tests/e2e/tarsel-e2e-harness" /dev/null 2>/dev/null | grep "first paint"
done
cat > "$work/inside.sh" <<INSIDE
"$build/src/main/tarsel-miner" & pid=\$!
sleep 8
import -window root "$shot"
total_rss=0; total_pss=0
for p in \$pid \$(pgrep -P \$pid); do
  rss=\$(awk '/^Rss:/ {print \$2}' /proc/\$p/smaps_rollup); pss=\$(awk '/^Pss:/ {print \$2}' /proc/\$p/smaps_rollup)
  printf '%-24s rss %7d KiB  pss %7d KiB\n' "\$(cat /proc/\$p/comm)" "\$rss" "\$pss"
  total_rss=\$((total_rss + rss)); total_pss=\$((total_pss + pss))
done
printf 'all processes            rss %7d KiB  pss %7d KiB\n' \$total_rss \$total_pss
kill \$pid
INSIDE
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$work/inside.sh" 2>/dev/null
echo "screenshot: $shot"
