#!/bin/bash
# The plug-in must export exactly what the host-facing header declares.
set -euo pipefail
so=$1
header=$2
declared=$( (grep -oE '\bzelvo_network_[a-z_]+\(' "$header" | tr -d '(';
             grep -oE '\bg_zelvo_network_agent\b|\bzelvolib_get\b' "$header") | sort -u)
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "exports differ from the header (< header, > plug-in):"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "$(echo "$exported" | wc -l) exports match the header"
