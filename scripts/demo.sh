#!/usr/bin/env bash
# Shows the whole path working on one machine, without an account: a throwaway CA, the test
# relay, a tiny local web server and vandrel-cli; then fetches the local page through the relay.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
VANDREL_DESKTOP=0 "$root/scripts/install-deps.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target vandrel-cli test_peers >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# 1. The local web server: the service you want to publish.
mkdir -p "$work/site"
echo "<h1>Hello from your own machine</h1>" > "$work/site/index.html"
python3 -m http.server 0 --bind 127.0.0.1 --directory "$work/site" > "$work/web.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "port" "$work/web.log" && break; sleep 0.1; done
web_port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/web.log" | head -1)
echo "local web server:  http://127.0.0.1:$web_port"

# 2. The relay, with a certificate from a throwaway CA that only this demo trusts.
bash "$root/tests/tls/make-certs.sh" "$work/certs"
mkfifo "$work/relay.in"
"$build/tests/relay/relay" -listen 127.0.0.1:0 -cert "$work/certs/relay.pem" -key "$work/certs/relay.key" \
  -response '{"type":"AuthResponse","payload":{"success":true,"allocated_domain":"demo"}}'$'\n' \
  < "$work/relay.in" > "$work/relay.out" 2> "$work/relay.err" &
pids+=($!)
exec 3> "$work/relay.in"
for _ in $(seq 50); do grep -q LISTEN "$work/relay.out" && break; sleep 0.1; done
relay=$(awk '/^LISTEN/ {print $2}' "$work/relay.out")
echo "relay:             $relay"

# 3. The tunnel.
SSL_CERT_FILE="$work/certs/ca.pem" "$build/vandrel-cli" http "$web_port" -server "localhost:${relay##*:}" \
  > "$work/cli.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "PUBLIC tcp" "$work/relay.out" && grep -q Tunnel "$work/cli.out" && break; sleep 0.1; done
echo "vandrel-cli says:  $(head -1 "$work/cli.out")"
public=$(awk '/^PUBLIC tcp/ {print $3}' "$work/relay.out")
echo "relay's public side (standing in for that address): http://$public"

# 4. A visitor fetches the page through the relay.
echo
echo "GET http://$public/ with Host: demo.localhost →"
curl -s --max-time 10 -H "Host: demo.localhost" "http://$public/"
sleep 1.2
echo
echo "vandrel-cli output:"
sed 's/^/  /' "$work/cli.out"
