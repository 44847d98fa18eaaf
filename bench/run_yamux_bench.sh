#!/usr/bin/env bash
# Builds and runs the multiplexer benchmark. Usage: bench/run_yamux_bench.sh [BUILD_DIR] [args...]
# e.g. bench/run_yamux_bench.sh build --bytes 1073741824 --repeat 3 --streams 20000
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
cmake --build "$build" -j2 --target yamux_bench
exec "$build/bench/yamux_bench" "$@"
