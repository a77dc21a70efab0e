#!/usr/bin/env bash
# Installs the dependencies, builds from scratch and runs every test: the full build with all
# areas, then the engine and command tests again under ThreadSanitizer and under
# AddressSanitizer + UndefinedBehaviorSanitizer. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  local labels=$1; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja -DTARSEL_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  if [ -n "$labels" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L "$labels"
  else
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  fi
}

run_suite build/test "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build/tsan "^(engine|commands)$" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARSEL_SANITIZER=thread -DTARSEL_WITH_GUI=OFF -DTARSEL_WITH_BENCH=OFF
run_suite build/asan "^(engine|commands)$" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARSEL_SANITIZER=address -DTARSEL_WITH_GUI=OFF -DTARSEL_WITH_BENCH=OFF
echo "all test suites passed"
