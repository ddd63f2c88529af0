#!/bin/bash
# A library holding the LAN tunnel exports exactly the functions its header declares.
set -euo pipefail
so=$1
header=$2
declared=$(grep -oE '\b(LocalTunnel|LocalServer)_[A-Za-z]+\(' "$header" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "exports differ from the header (< header, > library):"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "$(echo "$exported" | wc -l) exports match the header"
