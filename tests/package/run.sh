#!/usr/bin/env bash
# The package stage: the Debian package installed in a clean Debian 12 root with apt, then
# vandrel-cli -h and the window's start-up under Xvfb there, then its removal, which must leave
# none of its files behind.
#
# The clean root is made once with debootstrap (minbase, plus Xvfb and the X tools the check
# uses) and kept as a tarball in $VANDREL_CACHE/debootstrap (default ~/.cache/vandrel), with the
# packages apt fetched for it, so a later run unpacks it and fetches nothing it had before.
#   VANDREL_DEBIAN_MIRROR  the Debian mirror, default http://deb.debian.org/debian
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache="${VANDREL_CACHE:-$HOME/.cache/vandrel}/debootstrap"
mirror="${VANDREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security="${mirror%/debian}/debian-security"
base="$cache/bookworm-minbase.tar"
log() { printf '[package] %s\n' "$*" >&2; }

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
if ! command -v debootstrap >/dev/null; then
  $sudo apt-get install -y -qq --no-install-recommends debootstrap >&2
fi

"$root/scripts/package-deb.sh" >&2
deb=$(ls "$root"/build-deb/vandrel_*.deb)

mkdir -p "$cache/archives/partial"
work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-package.XXXXXX")
chroot_dir="$work/root"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do $sudo umount -l "${mounted[i]}" 2>/dev/null || true; done
  # Never into a mount that did not come undone (the host's /dev, the apt cache).
  $sudo rm -rf --one-file-system "$work"
}
trap cleanup EXIT

if [ ! -f "$base" ]; then
  log "making a clean Debian 12 root with debootstrap (once; kept in $cache)"
  $sudo debootstrap --variant=minbase --include=xvfb,xauth,x11-utils,procps \
    --cache-dir="$cache/archives" bookworm "$work/base" "$mirror" >&2
  $sudo rm -rf "$work/base/var/cache/apt/archives"/*.deb
  $sudo tar -C "$work/base" -cf "$base.part" . && mv "$base.part" "$base"
  $sudo rm -rf "$work/base"
fi

log "unpacking the clean root"
mkdir "$chroot_dir"
$sudo tar -C "$chroot_dir" -xf "$base"
cat <<SOURCES | $sudo tee "$chroot_dir/etc/apt/sources.list" >/dev/null
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
SOURCES
$sudo cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
bind() {  # bind SOURCE TARGET-INSIDE-THE-ROOT
  $sudo mount --bind "$1" "$chroot_dir$2"
  mounted+=("$chroot_dir$2")
}
$sudo mount -t proc proc "$chroot_dir/proc" && mounted+=("$chroot_dir/proc")
bind /dev /dev
bind "$cache/archives" /var/cache/apt/archives
$sudo cp "$deb" "$chroot_dir/tmp/"
$sudo cp "$root/tests/package/inside.sh" "$chroot_dir/tmp/"

log "installing $(basename "$deb") in the clean root"
$sudo chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive bash /tmp/inside.sh "/tmp/$(basename "$deb")"
log "passed"
