#!/usr/bin/env bash
# Builds the Windows programs with MinGW-w64:
#   build-win/vandrel-cli.exe, build-win/vandrel.exe (with WebView2Loader.dll beside it),
#   build-win/vandrel-0.1.0-windows-x86_64.zip and build-win/vandrel-0.1.0-setup.exe.
# It installs what it needs first (scripts/install-deps.sh, scripts/install-windows-deps.sh).
# The page's asset table and the icons come from the Linux build in build/, which this also
# brings up to date.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

./scripts/install-deps.sh
deps=$(./scripts/install-windows-deps.sh)
eval "$deps"

# The host side: the web page in its asset table, and the icons.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target vandrel_assets vandrel_icons
[ -f build/desktop/assets_data.cpp ] || { echo "the Linux build made no asset table (is the desktop program turned off?)" >&2; exit 1; }

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVANDREL_HOST_DESKTOP="$root/build/desktop" \
  -DVANDREL_WIN_OPENSSL="$VANDREL_WIN_OPENSSL" -DVANDREL_WIN_CURL="$VANDREL_WIN_CURL" \
  -DVANDREL_WIN_BROTLI="$VANDREL_WIN_BROTLI" -DVANDREL_WIN_BOOST="$VANDREL_WIN_BOOST" \
  -DVANDREL_WIN_WEBVIEW2="$VANDREL_WIN_WEBVIEW2" >/dev/null
cmake --build build-win -j"$jobs"

version=$(sed -n 's/^project(vandrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package=build-win/package
rm -rf "$package" && mkdir -p "$package"
cp build-win/vandrel-cli.exe build-win/vandrel.exe build-win/WebView2Loader.dll "$package/"
x86_64-w64-mingw32-strip "$package"/vandrel-cli.exe "$package"/vandrel.exe
zip="build-win/vandrel-$version-windows-x86_64.zip"
rm -f "$zip"
(cd "$package" && zip -q -9 "$root/$zip" vandrel-cli.exe vandrel.exe WebView2Loader.dll)
makensis -V2 -DVERSION="$version" -DSOURCE="$root/$package" -DICON="$root/build/desktop/icons/icon.ico" \
  -DOUTFILE="$root/build-win/vandrel-$version-setup.exe" desktop/windows/installer.nsi
echo "built: build-win/vandrel-cli.exe build-win/vandrel.exe $zip build-win/vandrel-$version-setup.exe"
