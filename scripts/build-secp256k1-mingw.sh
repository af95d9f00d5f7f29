#!/usr/bin/env bash
# Builds a static libsecp256k1 for x86_64-w64-mingw32 from Debian's own source package, with the
# module set of Debian's build, so that the Windows miner links the same library as the Linux one.
#
#   scripts/build-secp256k1-mingw.sh [DEPS_DIR]     (default: build/deps)
#
# Installs to DEPS_DIR/secp256k1-mingw (include/, lib/libsecp256k1.a) and prints that prefix as
# its last line. Skips everything when that prefix already holds the wanted version. The source
# index is read through a private apt configuration under DEPS_DIR, so the system's apt sources
# and lists stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

deps="$(mkdir -p "${1:-build/deps}" && cd "${1:-build/deps}" && pwd)"
prefix="$deps/secp256k1-mingw"
host=x86_64-w64-mingw32
cc="$host-gcc-posix"

# The version the Linux build links, so both builds agree; any version when it is not installed.
version="$(dpkg-query -W -f='${Version}' libsecp256k1-dev 2>/dev/null || true)"
stamp="$prefix/.debian-version"

exec 9>"$deps/secp256k1-mingw.lock"
flock 9
if [ -f "$stamp" ] && [ -f "$prefix/lib/libsecp256k1.a" ] && [ -f "$prefix/include/secp256k1.h" ] &&
  { [ -z "$version" ] || [ "$(cat "$stamp")" = "$version" ]; }; then
  echo "libsecp256k1 for Windows: up to date ($(cat "$stamp"))" >&2
  echo "$prefix"
  exit 0
fi
for tool in "$cc" apt-get dpkg-source autoreconf libtoolize make; do
  command -v "$tool" >/dev/null || {
    echo "build-secp256k1-mingw: $tool not found (run scripts/setup.sh)" >&2
    exit 1
  }
done

# Private apt configuration: the system's Debian entries for the release it runs, as deb-src.
apt_dir="$deps/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
[ -n "$codename" ] || { echo "build-secp256k1-mingw: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }

# One-line entries: "deb [options] URI SUITE COMPONENTS..." whose suite is this release's.
: >"$apt_dir/sources.list"
if [ -f /etc/apt/sources.list ]; then
  awk -v c="$codename" '
    $1 == "deb" {
      i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      suite = $(i + 1)
      if (suite == c || index(suite, c "-") == 1) { sub(/^deb/, "deb-src"); print }
    }' /etc/apt/sources.list >>"$apt_dir/sources.list"
fi
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  awk -v c="$codename" '
    $1 == "deb" {
      i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      suite = $(i + 1)
      if (suite == c || index(suite, c "-") == 1) { sub(/^deb/, "deb-src"); print }
    }' "$f" >>"$apt_dir/sources.list"
done
# deb822 entries: paragraphs of type deb with a suite of this release, turned into deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk -v c="$codename" '
    function flush() {
      if (n && deb && ours) { for (k = 1; k <= n; k++) print para[k]; print "" }
      n = 0; deb = 0; ours = 0
    }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    {
      line = $0
      if (tolower($1) == "types:") {
        for (k = 2; k <= NF; k++) if ($k == "deb") deb = 1
        line = "Types: deb-src"
      }
      if (tolower($1) == "suites:")
        for (k = 2; k <= NF; k++) if ($k == c || index($k, c "-") == 1) ours = 1
      para[++n] = line
    }
    END { flush() }' "$f" >>"$apt_dir/sources.list.d/$(basename "$f")"
done
if ! grep -q . "$apt_dir/sources.list" && ! cat "$apt_dir"/sources.list.d/* 2>/dev/null | grep -q .; then
  echo "deb-src http://deb.debian.org/debian $codename main" >"$apt_dir/sources.list"
fi

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1"
)
echo "libsecp256k1 for Windows: fetching Debian's source package ${version:-(newest)}" >&2
apt-get "${apt_opts[@]}" -qq update
src_dir="$deps/secp256k1-src"
rm -rf "$src_dir" "$deps/secp256k1-dl"
mkdir -p "$deps/secp256k1-dl"
(cd "$deps/secp256k1-dl" &&
  apt-get "${apt_opts[@]}" -qq source --download-only "libsecp256k1${version:+=$version}" >/dev/null)
dsc="$(ls "$deps"/secp256k1-dl/*.dsc)"
dpkg-source --no-check -x "$dsc" "$src_dir" >/dev/null
got_version="$(cd "$src_dir" && dpkg-parsechangelog -S Version)"

# Debian's configure flags (debian/rules), plus a static-only library for a DLL-free miner; the
# library's own test and benchmark programs are not built.
debian_flags=(
  --enable-module-recovery --enable-module-ecdh --enable-experimental
  --enable-module-extrakeys --enable-module-schnorrsig
)
if ! grep -q -- '--enable-module-schnorrsig' "$src_dir/debian/rules"; then
  echo "build-secp256k1-mingw: debian/rules no longer has the expected flags; check them:" >&2
  grep -n -- '--enable' "$src_dir/debian/rules" >&2 || true
  exit 1
fi

echo "libsecp256k1 for Windows: building $got_version with $cc" >&2
build_dir="$deps/secp256k1-build"
rm -rf "$build_dir" "$prefix.tmp"
mkdir -p "$build_dir"
(cd "$src_dir" && autoreconf -fi >"$build_dir/autoreconf.log" 2>&1) ||
  { tail -30 "$build_dir/autoreconf.log" >&2; exit 1; }
(cd "$build_dir" &&
  "$src_dir/configure" --host="$host" CC="$cc" CFLAGS="-g -O2" --prefix="$prefix" \
    --enable-static --disable-shared --disable-tests --disable-exhaustive-tests \
    --disable-benchmark "${debian_flags[@]}" >configure.log 2>&1 ||
  { tail -30 configure.log >&2; exit 1; })
make -C "$build_dir" -j "$(nproc)" >"$build_dir/make.log" 2>&1 ||
  { tail -30 "$build_dir/make.log" >&2; exit 1; }
make -C "$build_dir" install DESTDIR="$prefix.tmp" >/dev/null 2>&1
rm -rf "$prefix"
mv "$prefix.tmp$prefix" "$prefix"
rm -rf "$prefix.tmp"
echo "$got_version" >"$stamp"
echo "libsecp256k1 for Windows: installed to $prefix" >&2
echo "$prefix"
