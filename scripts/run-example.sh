#!/bin/bash
# Installs the dependencies, builds the plug-in and the example host, and
# runs it: it starts a local cloud and printer of its own and shows each
# capability of the plug-in as one step (root needed for its namespaces).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
# A unity build compiles the plug-in in a fraction of the time.
ZVF_TARGET=example_host "$top/scripts/build.sh" "$top/build/release" -DZVF_BUILD_TESTS=OFF -DZVF_BUILD_BENCH=OFF \
  -DCMAKE_UNITY_BUILD=ON
"$top/build/release/bin/example_host"
