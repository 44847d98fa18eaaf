#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the normal build, then
# the Windows programs cross-built and tested under Wine, then the Debian package installed and
# removed in a clean Debian 12 root, then the whole suite again under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then each fuzz target for a bounded time.
#
#   VANDREL_STAGES  the stages to run, default "normal windows package asan tsan fuzz"
#   VANDREL_FUZZ_SECONDS  time per fuzz target, default 30
#   VANDREL_DESKTOP=0     go without the desktop program; otherwise the normal stage fails when
#                         it cannot be built, instead of passing without it
set -euo pipefail
cd "$(dirname "$0")/.."
stages=" ${VANDREL_STAGES:-normal windows package asan tsan fuzz} "
jobs="$(nproc)"
[ "$jobs" -le 2 ] || jobs=2

./scripts/install-deps.sh

stage() { [[ "$stages" == *" $1 "* ]]; }
banner() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

if stage normal; then
  banner "normal build"
  require_desktop=ON
  [ "${VANDREL_DESKTOP:-1}" = 1 ] || require_desktop=OFF
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_REQUIRE_DESKTOP="$require_desktop"
  cmake --build build -j"$(nproc)"
  ctest --test-dir build --output-on-failure -j2
fi

if stage windows; then
  if [ "${VANDREL_DESKTOP:-1}" = 1 ]; then
    banner "Windows build, tested under Wine"
    ./tests/windows/run.sh
  else
    banner "Windows build skipped: VANDREL_DESKTOP=0 turns off the window program it includes"
  fi
fi

if stage package; then
  if [ "${VANDREL_DESKTOP:-1}" = 1 ]; then
    banner "Debian package, installed and removed in a clean Debian 12 root"
    ./tests/package/run.sh
  else
    banner "Debian package skipped: VANDREL_DESKTOP=0 turns off the window program it includes"
  fi
fi

# A sanitized build of the program and its tests (no desktop program), and the whole ctest
# suite against it: the e2e tests get the sanitized vandrel-cli through VANDREL_CLI. Every
# report ends the process with status 86 (distinct from the program's own 1 and 2) and is also
# written under build-<name>/sanitizer-logs, which must be empty at the end: a report in a
# process whose status a test does not look at still fails the stage.
sanitized_suite() {
  local name="$1" sanitizers="$2" dir="build-$1"
  local logs="$PWD/$dir/sanitizer-logs"
  rm -rf "$logs" && mkdir -p "$logs"
  banner "$name build (-fsanitize=$sanitizers)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANDREL_SANITIZE="$sanitizers" -DVANDREL_BUILD_DESKTOP=OFF
  cmake --build "$dir" -j"$jobs"
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j2 || status=$?
  if compgen -G "$logs/*" >/dev/null; then
    echo "Sanitizer reports in $logs:" >&2
    for report in "$logs"/*; do
      echo "---- $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
  return "$status"
}

if stage asan; then
  common="exitcode=86:log_path=$PWD/build-asan/sanitizer-logs/report"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:$common"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:$common"
  sanitized_suite asan address,undefined
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if stage tsan; then
  # The tunnel runs on one thread, but threads do exist: the browser opener's reaper thread
  # (login), libcurl's resolver thread (relay discovery) and the test harness of the unit
  # tests. The whole suite runs under ThreadSanitizer so any new thread is covered as well.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=86:log_path=$PWD/build-tsan/sanitizer-logs/report"
  sanitized_suite tsan thread
  unset TSAN_OPTIONS
fi

if stage fuzz; then
  banner "fuzz targets"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANDREL_FUZZ=ON -DVANDREL_BUILD_TESTS=OFF -DVANDREL_BUILD_DESKTOP=OFF
  cmake --build build-fuzz -j"$jobs"
  ./tests/fuzz/run.sh build-fuzz "${VANDREL_FUZZ_SECONDS:-30}"
fi
banner "all stages passed"
