#!/usr/bin/env bash
# Run inside the clean root by run.sh: installs the package, checks both programs, removes it.
set -euo pipefail
deb="$1"
fail() { echo "[package] FAILED: $*" >&2; exit 1; }

# The root is thrown away afterwards: dpkg need not sync every file it writes.
apt_quick=(-o DPkg::Options::=--force-unsafe-io)
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${apt_quick[@]}" "$deb" >/dev/null
dpkg -L vandrel > /tmp/vandrel.files

# The command-line program runs: -h alone gives its usage line (status 1), -h after a command
# its option listing (status 0).
status=0
usage=$(vandrel-cli -h 2>&1) || status=$?
[ "$status" = 1 ] && [[ "$usage" == "Usage: vandrel "* ]] || fail "vandrel-cli -h (status $status) printed: $usage"
help=$(vandrel-cli tcp -h 2>&1) || fail "vandrel-cli tcp -h ended with status $?: $help"
[[ "$help" == *"-director string"* ]] || fail "vandrel-cli tcp -h printed: $help"
[ -f /usr/share/man/man1/vandrel-cli.1.gz ] || fail "no manual page"

# The window: started under Xvfb, it must open its window with the page's web process running.
# Its output goes to a file so that a failure can be shown.
export XDG_RUNTIME_DIR=/tmp/runtime && mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
Xvfb :7 -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
xvfb=$!
for _ in $(seq 100); do xdpyinfo -display :7 >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=:7 vandrel >/tmp/window.log 2>&1 &
window=$!
# A web process of this window, not one of another program: the root shares the host's processes.
own_web_process() {
  local child
  for child in $(pgrep -P "$1"); do
    grep -q WebKitWebProcess "/proc/$child/cmdline" 2>/dev/null && return 0
    own_web_process "$child" && return 0
  done
  return 1
}
shown=""
for _ in $(seq 600); do
  kill -0 "$window" 2>/dev/null || { cat /tmp/window.log >&2; fail "the window program ended at start"; }
  if xwininfo -display :7 -root -tree 2>/dev/null | grep -q '"Vandrel"' && own_web_process "$window"; then
    shown=yes
    break
  fi
  sleep 0.1
done
[ -n "$shown" ] || { cat /tmp/window.log >&2; fail "no Vandrel window with a web process within 60 s"; }
kill "$window" && wait "$window" || true
kill "$xvfb" && wait "$xvfb" || true

# Removal: with its dependencies, and nothing of the package's own left behind.
apt-get purge -y -qq --autoremove "${apt_quick[@]}" vandrel >/dev/null
dpkg-query -W -f='${Status}' vandrel 2>/dev/null | grep -q installed && fail "still installed after purge"
left=()
while IFS= read -r path; do
  [ "$path" = "/." ] && continue
  if [ -L "$path" ] || [ -f "$path" ]; then left+=("$path")
  elif [ -d "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then left+=("$path")
  fi
done < /tmp/vandrel.files
[ "${#left[@]}" = 0 ] || fail "left behind after removal: ${left[*]}"
echo "[package] installed, ran and removed cleanly" >&2
