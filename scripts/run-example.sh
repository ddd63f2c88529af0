#!/bin/bash
# Installs the dependencies, builds the plug-in and runs the example host.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build/release" -DZVF_BUILD_TESTS=OFF
"$top/build/release/bin/example_host"
