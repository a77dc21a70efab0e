#!/usr/bin/env bash
# Installs the dependencies, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_WITH_BENCH=OFF
cmake --build build/release --target tarsel-miner
exec build/release/src/main/tarsel-miner
