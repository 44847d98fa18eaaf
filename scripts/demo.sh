#!/usr/bin/env bash
# Shows the whole path working on one machine, without an account: a throwaway CA, the test
# relay, a tiny local web server and vandrel-cli; then fetches the local page through the relay.
# Each step must succeed before the next one starts; a failing step ends the demo with a message.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# fail MESSAGE [LOG...]: says which step failed, shows the logs that tell why, and ends the demo.
fail() {
  echo "demo: $1" >&2
  shift
  for log in "$@"; do
    [ -s "$log" ] || continue
    echo "---- $(basename "$log")" >&2
    tail -n 30 "$log" >&2
  done
  exit 1
}

# quietly LOG COMMAND...: runs a set-up command with its output in LOG, shown only if it fails.
quietly() {
  local log="$1"
  shift
  "$@" > "$log" 2>&1 || fail "'$*' failed (status $?)" "$log"
}

# wait_for FILE PATTERN: waits up to 5 s for a line matching PATTERN in FILE.
wait_for() {
  for _ in $(seq 50); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

quietly "$work/install.log" env VANDREL_DESKTOP=0 "$root/scripts/install-deps.sh"
quietly "$work/configure.log" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
quietly "$work/build.log" cmake --build "$build" -j"$(nproc)" --target vandrel-cli test_peers

# 1. The local web server: the service you want to publish. Unbuffered, so its "Serving HTTP
# on ... port N" line reaches the log file at once.
mkdir -p "$work/site"
echo "<h1>Hello from your own machine</h1>" > "$work/site/index.html"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" > "$work/web.log" 2>&1 &
pids+=($!)
wait_for "$work/web.log" "port [0-9]" || fail "the local web server did not start" "$work/web.log"
web_port=$(sed -n 's/.*port \([0-9][0-9]*\).*/\1/p' "$work/web.log" | head -1)
echo "local web server:  http://127.0.0.1:$web_port"

# 2. The relay, with a certificate from a throwaway CA that only this demo trusts.
quietly "$work/certs.log" bash "$root/tests/tls/make-certs.sh" "$work/certs"
mkfifo "$work/relay.in"
"$build/tests/relay/relay" -listen 127.0.0.1:0 -cert "$work/certs/relay.pem" -key "$work/certs/relay.key" \
  -response '{"type":"AuthResponse","payload":{"success":true,"allocated_domain":"demo"}}'$'\n' \
  < "$work/relay.in" > "$work/relay.out" 2> "$work/relay.err" &
pids+=($!)
exec 3> "$work/relay.in"
wait_for "$work/relay.out" "^LISTEN " || fail "the relay did not start" "$work/relay.err"
relay=$(awk '/^LISTEN/ {print $2}' "$work/relay.out")
echo "relay:             $relay"

# 3. The tunnel.
SSL_CERT_FILE="$work/certs/ca.pem" "$build/vandrel-cli" http "$web_port" -server "localhost:${relay##*:}" \
  > "$work/cli.out" 2>&1 &
pids+=($!)
wait_for "$work/cli.out" "Tunnel established" || fail "vandrel-cli did not establish the tunnel" \
  "$work/cli.out" "$work/relay.err"
echo "vandrel-cli says:  $(head -1 "$work/cli.out")"
wait_for "$work/relay.out" "^PUBLIC tcp " || fail "the relay opened no public side" "$work/relay.err"
public=$(awk '/^PUBLIC tcp/ {print $3}' "$work/relay.out")
echo "relay's public side (standing in for that address): http://$public"

# 4. A visitor fetches the page through the relay.
echo
echo "GET http://$public/ with Host: demo.localhost →"
curl -sS --fail --max-time 10 -H "Host: demo.localhost" "http://$public/" > "$work/page.html" 2> "$work/curl.err" ||
  fail "fetching the page through the relay failed" "$work/curl.err" "$work/cli.out" "$work/relay.err"
cat "$work/page.html"
sleep 1.2
echo
echo "vandrel-cli output:"
sed 's/^/  /' "$work/cli.out"
