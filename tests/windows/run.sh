#!/usr/bin/env bash
# The Windows stage: builds both programs with MinGW-w64 and tests them under Wine. The test
# relay, the proxies and the local services run natively; vandrel-cli.exe runs in a throwaway
# Wine prefix through tests/windows/wine-cli, with the same end-to-end test files as the Linux
# program (trusting the test CA through the Windows certificate store), then the Windows-only
# tests of tests/windows, among them the window program run with a stand-in WebView2 loader
# (test_window.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

./scripts/build-windows.sh
cmake --build build --target test_peers >/dev/null

export WINEPREFIX="$root/build-win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
/usr/lib/wine/wineserver -w
# The profile folder becomes a link that wine-cli points at each test's HOME.
profile="$WINEPREFIX/drive_c/users/$(id -un)"
mv "$profile" "$profile.prefix"
ln -s "$profile.prefix" "$profile"
# One Wine server for the whole stage, so each program starts quickly.
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT

export VANDREL_TARGET=windows
export VANDREL_CLI="$root/tests/windows/wine-cli" VANDREL_CLI_EXE="$root/build-win/vandrel-cli.exe"
export VANDREL_RELAY="$root/build/tests/relay/relay" VANDREL_CERTS="$root/build/tests/certs"
export VANDREL_WIN_BUILD="$root/build-win"
# The first program a new prefix runs takes long to start; let that not count against a test.
/usr/lib/wine/wine64 "$VANDREL_CLI_EXE" info >/dev/null 2>&1 || true
# The test CA is trusted as a user's CA is, through the Windows "Root" store: the end-to-end
# tests run without SSL_CERT_FILE (tests/e2e/harness.py).
ca="Z:$VANDREL_CERTS/ca.pem"
/usr/lib/wine/wine64 "$VANDREL_WIN_BUILD/wintool.exe" add-cert Root "${ca//\//\\}"
status=0
for module in test_entry test_tunnel test_connect test_discovery test_account test_faults; do
  (cd tests/e2e && python3 -m unittest "$module") || status=1
done
ln -sfn "$profile.prefix" "$profile"
(cd tests/windows && python3 -m unittest -v test_windows) || status=1
# The window program's host code, driven through the stand-in WebView2 loader under an X server,
# with the prefix's own profile folder (its local application data holds the web view's profile).
ln -sfn "$profile.prefix" "$profile"
(cd tests/windows && python3 -m unittest -v test_window) || status=1
exit "$status"
