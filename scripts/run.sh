#!/usr/bin/env bash
# Installs what is missing, builds vandrel-cli and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
VANDREL_DESKTOP=${VANDREL_DESKTOP:-0} "$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build "$root/build" -j"$(nproc)" --target vandrel-cli >&2
exec "$root/build/vandrel-cli" "$@"
