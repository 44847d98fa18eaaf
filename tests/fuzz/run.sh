#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, starting from its seed corpus in
# tests/fuzz/corpus/<target>/. Any crash, leak, timeout or memory blow-up fails the run; the
# input that caused it is left in <build>/tests/fuzz/artifacts/ and printed in hex.
#   run.sh <fuzz build dir> [seconds per target]
set -uo pipefail
build="$1"
seconds="${2:-30}"
here="$(cd "$(dirname "$0")" && pwd)"
bin="$build/tests/fuzz"
work="$bin/work"
artifacts="$bin/artifacts"
rm -rf "$work" "$artifacts"
mkdir -p "$artifacts"

failed=()
for target in "$bin"/fuzz_*; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  name="$(basename "$target")"
  seeds="$here/corpus/$name"
  mkdir -p "$work/$name"
  printf -- '-- %s (%ss)\n' "$name" "$seconds"
  # New inputs go to the work folder; the seed corpus in the repo is only read.
  if ! ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$work/$name" $( [ -d "$seeds" ] && echo "$seeds" ) >"$work/$name.log" 2>&1; then
    failed+=("$name")
    tail -n 80 "$work/$name.log"
    for artifact in "$artifacts/$name"-*; do
      [ -f "$artifact" ] || continue
      echo "reproducer $artifact:"
      od -An -tx1 -v "$artifact" | head -n 40
    done
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)|^Done' "$work/$name.log" | tr '\n' ' '
    echo
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
