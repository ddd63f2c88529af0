#!/bin/bash
# A shared library must export exactly the functions and data its headers
# declare with their export macros.
#   check_exports.sh LIBRARY "MACRO|MACRO..." HEADER...
set -euo pipefail
so=$1
macro=$2
shift 2
declared=$(cat "$@" | grep -E "^(${macro}) " | sed -E 's/\(.*//; s/\[.*//; s/;.*//' | grep -oE '[A-Za-z_][A-Za-z0-9_]*$' | sort -u)
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sort -u)
if [ "$declared" != "$exported" ]; then
  echo "exports differ from the headers (< headers, > library):"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "$(echo "$exported" | wc -l) exports match the headers"
