#!/usr/bin/env bash
# Builds the Debian package of this build into a folder of its own, as `cpack -G DEB` does.
#   build_package.sh <cpack> <CPackConfig.cmake> <output folder> <expected package file>
set -euo pipefail
cpack=$1; config=$2; out=$3; expected=$4

rm -rf "$out"
"$cpack" --config "$config" -G DEB -B "$out"
[ -f "$expected" ] || { echo "FAIL cpack made no $(basename "$expected")"; ls -l "$out"; exit 1; }
echo "PASS built $(basename "$expected") ($(stat -c %s "$expected") bytes)"
