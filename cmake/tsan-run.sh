#!/usr/bin/env bash
# Runs one test command of the ThreadSanitizer build (ctest starts every test through
# this script) with the project's TSan settings. Reports of the test process and of every
# process it starts (the node binary) go to a directory of this run; any report fails the
# test, and the reports are printed on standard error.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
reports="$(mktemp -d "${TMPDIR:-/tmp}/kestrel-tsan-XXXXXX")" || exit 1
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$here/tsan.supp log_path=$reports/report${KESTREL_TSAN_EXTRA:+ $KESTREL_TSAN_EXTRA}"
"$@"
rc=$?
found=0
for f in "$reports"/report.*; do
  [ -e "$f" ] || continue
  found=1
  echo "---- ThreadSanitizer report ($(basename "$f")) ----" >&2
  cat "$f" >&2
done
rm -rf "$reports"
if [ "$found" -ne 0 ] && [ "$rc" -eq 0 ]; then rc=66; fi
exit "$rc"
