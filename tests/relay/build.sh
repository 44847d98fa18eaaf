#!/usr/bin/env bash
# Builds the test relay into OUT_DIR/relay against a copy of Debian's yamux package kept in
# OUT_DIR, so the library can be patched for the tests without touching the system copy.
set -euo pipefail
out=${1:?usage: build.sh OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
gopath="$out/gopath"
src=/usr/share/gocode/src/github.com/hashicorp/yamux
rm -rf "$gopath"
mkdir -p "$gopath/src/github.com/hashicorp" "$gopath/src/relay"
cp -r "$src" "$gopath/src/github.com/hashicorp/yamux"
chmod -R u+w "$gopath"
rm -f "$gopath/src/github.com/hashicorp/yamux/go.mod"
for p in "$here"/patches/*.patch; do
  [ -e "$p" ] || continue
  patch -s -d "$gopath/src/github.com/hashicorp/yamux" -p1 < "$p"
done
cp "$here"/*.go "$gopath/src/relay/"
cd "$gopath/src/relay"
GO111MODULE=off GOPATH="$gopath" GOCACHE="$out/gocache" GOFLAGS= go build -o "$out/relay" .
