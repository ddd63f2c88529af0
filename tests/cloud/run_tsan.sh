#!/bin/bash
# run_tsan.sh PROGRAM [ARGS]: runs a ThreadSanitizer program. Where the
# kernel's address-space randomisation is wider than the sanitizer's memory
# layout allows, it runs the program again without randomisation.
out=$("$@" 2>&1)
rc=$?
if [ $rc -ne 0 ] && grep -q "unexpected memory mapping" <<<"$out"; then
  exec setarch "$(uname -m)" -R "$@"
fi
printf '%s\n' "$out"
exit $rc
