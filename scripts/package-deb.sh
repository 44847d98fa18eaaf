#!/usr/bin/env bash
# Builds the Debian package: build-deb/vandrel_<version>_<arch>.deb, holding vandrel-cli, the
# window program with its web extension, the menu entry, icons and manual page. It builds what
# the package holds in build/ (the tree the test command uses) and installs what it needs first.
#   apt-get install ./build-deb/vandrel_*.deb   installs it with the Debian packages it needs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

./scripts/install-deps.sh
# CPack's install step would otherwise build every target of the tree, tests included.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_REQUIRE_DESKTOP=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build build -j"$jobs" --target vandrel-cli vandrel vandrel_web_extension vandrel_icons vandrel_manual
rm -rf build-deb
(cd build && cpack -G DEB -B "$root/build-deb" >/dev/null)
rm -rf build-deb/_CPack_Packages
ls build-deb/vandrel_*.deb
