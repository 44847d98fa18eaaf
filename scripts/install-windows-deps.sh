#!/usr/bin/env bash
# Installs what the Windows build needs and prints the folder of the cross-built libraries.
#
# MinGW-w64 (posix threads), Wine, NSIS and icoutils come from Debian. OpenSSL, libcurl and
# Brotli are not packaged for MinGW: each is built once from its Debian source package into
# $VANDREL_CACHE/win64/<name>-<version>[-<recipe>] (default ~/.cache/vandrel), so a machine that
# has them never builds them again; a library whose recipe changes gets a new recipe tag, so a
# build by an older recipe is not taken for it. The Boost headers are copied into the same
# cache so that no Linux system header reaches the cross build, and the WebView2 SDK comes from
# NuGet (dotnet restore, or scripts/lib/fetch-nuget-package.py where the .NET SDK is missing).
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
cache="${VANDREL_CACHE:-$HOME/.cache/vandrel}/win64"
webview2_version=1.0.4314.35
# The package's SHA-512 as NuGet records it (the .nupkg.sha512 of a restore that checked its signature).
webview2_sha512=cOaiVqP3BmQHMnxGpZzANM22tUXgycrisyJHjIGNzIaMsm8iXj7Kx+ceYg+RbYwJtzT009qfcFTocvVLY+ekMw==
host=x86_64-w64-mingw32
jobs=$(nproc)
log() { printf '[windows deps] %s\n' "$*" >&2; }

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 nsis icoutils
          dpkg-dev make perl xz-utils cmake ninja-build libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
          openssl python3 zip unzip file)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# apt's source index needs source entries; add them for the machine's own Debian sources.
ensure_source_entries() {
  local known
  known=$(apt-cache showsrc openssl 2>/dev/null || true)
  if [[ "$known" == *"Version:"* ]]; then return; fi
  log "adding deb-src entries for the machine's Debian sources"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/vandrel-deb-src.sources >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/vandrel-deb-src.list >/dev/null
  fi
  $sudo apt-get update -qq
}

# OpenSSL's folders for its configuration file, default certificates, engines and modules are
# compiled in. Left to Configure they would be the build machine's path, which Windows resolves
# on the current drive, where any user may create it. The program never loads any of them (it
# initialises OpenSSL without configuration and names its certificates itself); as a second
# guard they name a folder only an administrator can create, and automatic configuration
# loading is off. Configure would take a drive-letter path for a relative one, so the folders
# are given to make.
openssl_recipe=nocnf1
openssl_windows_dir="C:/Program Files/Common Files/SSL"
build_openssl() {
  local prefix="$1" src="$2"
  local dirs=(OPENSSLDIR="$openssl_windows_dir" ENGINESDIR="$openssl_windows_dir/engines-3"
              MODULESDIR="$openssl_windows_dir/ossl-modules")
  log "building OpenSSL in $src"
  (cd "$src" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-module no-autoload-config >/dev/null &&
   make -j"$jobs" "${dirs[@]}" build_libs >/dev/null && make "${dirs[@]}" install_dev >/dev/null)
}

build_brotli() {
  local prefix="$1" src="$2"
  log "building Brotli in $src"
  cmake -S "$src" -B "$src/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DBROTLI_DISABLE_TESTS=ON >/dev/null
  cmake --build "$src/build-win" -j"$jobs" >/dev/null
  cmake --install "$src/build-win" >/dev/null
}

# libcurl leaves OpenSSL's configuration alone (no automatic load when it initialises OpenSSL).
curl_recipe=nocnf1
build_curl() {
  local prefix="$1" src="$2" openssl="$3"
  log "building libcurl in $src"
  # Only what the director request uses: HTTP(S) over OpenSSL, proxies, no other protocol.
  (cd "$src" && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
      --with-openssl="$openssl" --without-zlib --without-brotli --without-zstd --without-libpsl \
      --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2 --disable-ldap \
      --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
      --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb --disable-manual \
      --without-ca-bundle --without-ca-path --enable-threaded-resolver --disable-openssl-auto-load-config \
      CPPFLAGS="-I$openssl/include" LDFLAGS="-L$openssl/lib" LIBS="-lws2_32 -lcrypt32 -lbcrypt" >/dev/null &&
   make -j"$jobs" -C lib >/dev/null && make -C lib install >/dev/null && make -C include install >/dev/null)
}

# Prints the cache folder of library $1 built by recipe $2 (empty for the first recipe), building
# it first from the newest Debian source the mirrors serve unless some version of it is in the
# cache already.
cached_build() {
  local name="$1" recipe="${2:+-$2}" done work fetched src version
  shift 2
  done=$(ls -d "$cache/$name"-*"$recipe"/.complete 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$done" ]; then dirname "$done"; return; fi
  ensure_source_entries
  work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-$name.XXXXXX")
  fetched=$(python3 "$root/scripts/lib/fetch-debian-source.py" "$name" "$work") || exit 1
  src=${fetched%%$'\t'*}
  version=${fetched#*$'\t'}
  log "building $name $version$recipe"
  rm -rf "$cache/$name-$version$recipe"
  "build_$name" "$cache/$name-$version$recipe" "$src" "$@" >&2
  touch "$cache/$name-$version$recipe/.complete"
  rm -rf "$work"
  echo "$cache/$name-$version$recipe"
}

mkdir -p "$cache"
openssl_dir=$(cached_build openssl "$openssl_recipe")
brotli_dir=$(cached_build brotli "")
curl_dir=$(cached_build curl "$curl_recipe" "$openssl_dir")

# A private copy of the Boost headers: the cross compiler must not see /usr/include.
boost_version=$(dpkg-query -W -f='${Version}' libboost1.81-dev)
if [ ! -f "$cache/boost-$boost_version/.complete" ]; then
  log "copying the Boost headers"
  rm -rf "$cache/boost-$boost_version" && mkdir -p "$cache/boost-$boost_version/include"
  cp -r /usr/include/boost "$cache/boost-$boost_version/include/"
  touch "$cache/boost-$boost_version/.complete"
fi

# The WebView2 SDK from NuGet: restored by a throwaway project that names it where the .NET SDK
# is installed; elsewhere (Debian does not package it) fetched with NuGet's v3 protocol and
# checked against the package's hash before it is unpacked.
webview2="$cache/webview2-$webview2_version"
if [ ! -f "$webview2/.complete" ]; then
  rm -rf "$webview2.packages"
  package="$webview2.packages/microsoft.web.webview2/$webview2_version"
  if command -v dotnet >/dev/null; then
    log "restoring Microsoft.Web.WebView2 $webview2_version with dotnet"
    proj=$(mktemp -d)
    cat > "$proj/restore.csproj" <<PROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$webview2_version" /></ItemGroup>
</Project>
PROJ
    DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore "$proj/restore.csproj" --packages "$webview2.packages" >&2
    rm -rf "$proj"
  else
    log "fetching Microsoft.Web.WebView2 $webview2_version from NuGet (no dotnet here)"
    python3 "$root/scripts/lib/fetch-nuget-package.py" Microsoft.Web.WebView2 "$webview2_version" \
      "$package" "$webview2_sha512" || exit 1
  fi
  rm -rf "$webview2" && mkdir -p "$webview2/native"
  # The C++ header and the x64 loader are all the build uses.
  native="$package/build/native"
  cp -r "$native/include" "$native/x64" "$webview2/native/"
  rm -rf "$webview2.packages"
  touch "$webview2/.complete"
fi

cat <<VARS
VANDREL_WIN_OPENSSL=$openssl_dir
VANDREL_WIN_CURL=$curl_dir
VANDREL_WIN_BROTLI=$brotli_dir
VANDREL_WIN_BOOST=$cache/boost-$boost_version/include
VANDREL_WIN_WEBVIEW2=$webview2/native
VARS
