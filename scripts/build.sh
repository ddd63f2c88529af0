#!/bin/bash
# build.sh DIR [cmake arguments]: configures and builds the project in DIR.
# ZVF_TARGET names one target to build instead of all.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ -n "${ZVF_TARGET:-}" ]; then
  cmake --build "$dir" -j "$(nproc)" --target "$ZVF_TARGET"
else
  cmake --build "$dir" -j "$(nproc)"
fi
