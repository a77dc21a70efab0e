#!/usr/bin/env bash
# Screenshots of the real program under Xvfb at its default size (1240 x 820) against the local
# test mining service: sign-in (Italian, German, error line), the application screen, every view,
# rewards also at 1000 px, and views in German and French. Not a test.
#   tools/screenshots.sh [<build dir>] [<output dir>]
# Full-size PNGs go to the output dir (default /work/shots or ./shots); smaller copies of the
# main views go to docs/ (quantised with pngquant when it is installed).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build/e2e}
out=${2:-$( [ -d /work ] && echo /work/shots || echo "$repo/shots")}
mkdir -p "$out"
bash "$repo/tests/e2e/page/run_page_case.sh" "$build/tests/e2e/tarsel-e2e-harness" shots --shots "$out"
mkdir -p "$repo/docs"
for name in signin-it miner miner-lower rewards wallet transactions chain developer guide; do
  [ -f "$out/$name.png" ] || continue
  target=$repo/docs/${name%-it}.png
  if command -v pngquant >/dev/null; then
    pngquant --force --quality 60-90 --speed 1 --output "$target" -- "$out/$name.png"
  else
    cp "$out/$name.png" "$target"
  fi
  echo "docs/$(basename "$target"): $(( $(stat -c %s "$target") / 1024 )) KiB"
done
