#!/usr/bin/env bash
# Makes sure a Node.js new enough for the desktop's web build is at hand: the system's own when
# it is 20.19 or later, otherwise the release named in desktop/web/.nvmrc, fetched with the
# system's npm from the npm registry (which carries Node.js's Linux builds as node-linux-<arch>,
# the binary in bin/node) into ${XDG_CACHE_HOME:-~/.cache}/vandrel/node-<version>. The desktop's
# CMake build looks there; nothing else on the system changes. Quiet when there is nothing to do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minimum=20.19
version=$(tr -d ' v\n' < "$root/desktop/web/.nvmrc")
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vandrel/node-$version"

# new_enough NODE: whether NODE runs and reports version $minimum or later.
new_enough() {
  local v
  v=$("$1" --version 2>/dev/null) || return 1
  v=${v#v}
  [ "$(printf '%s\n%s\n' "$minimum" "$v" | sort -V | head -1)" = "$minimum" ]
}

if command -v node >/dev/null 2>&1 && new_enough node; then exit 0; fi
if new_enough "$cache/bin/node"; then exit 0; fi

case "$(uname -m)" in
  x86_64) arch=x64 ;;
  aarch64) arch=arm64 ;;
  *) echo "fetch-node: no Node.js build for $(uname -m) on the npm registry; install Node.js $minimum or later" >&2
     exit 1 ;;
esac
if ! command -v npm >/dev/null 2>&1; then
  echo "fetch-node: npm is missing (Debian: apt-get install nodejs npm)" >&2
  exit 1
fi

echo "Node.js $(node --version 2>/dev/null || echo "is missing"), the desktop build needs $minimum or later:" \
  "fetching node-linux-$arch@$version from the npm registry into $cache" >&2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# npm checks the archive against the registry's integrity hash.
if ! (cd "$tmp" && npm pack --no-fund --no-audit "node-linux-$arch@$version") > "$tmp/npm.log" 2>&1; then
  echo "fetch-node: npm could not fetch node-linux-$arch@$version:" >&2
  cat "$tmp/npm.log" >&2
  exit 1
fi
mkdir "$tmp/node"
tar -xzf "$tmp/node-linux-$arch-$version.tgz" -C "$tmp/node" --strip-components=1 package/bin/node package/LICENSE
if ! new_enough "$tmp/node/bin/node"; then
  echo "fetch-node: the fetched node does not run or is older than $minimum" >&2
  exit 1
fi
mkdir -p "$(dirname "$cache")"
rm -rf "$cache.partial" "$cache"
mv "$tmp/node" "$cache.partial"
mv -T "$cache.partial" "$cache"
echo "Node.js $("$cache/bin/node" --version) is in $cache" >&2
