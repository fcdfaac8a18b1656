#!/bin/sh
# Builds LASzip 3.5.0 for speed, the library the wheel carries:
#   scripts/build-laszip.sh [PREFIX]     (default build/laszip-fast)
# The source is Debian's package laszip 3.5.0-2 (Debian 13), fetched with
# apt-get source through a sources list of this script's own (the archive's
# address taken from the machine's apt sources), Debian's patches applied, then
# ours in scripts/laszip-patches/ (speed only: the same records and the same
# LAZ bytes). Compiled with clang, -O3 -DNDEBUG, ThinLTO,
# -fno-semantic-interposition, for baseline x86-64, with only laszip_*
# exported. PREFIX gets include/laszip/, lib/liblaszip.so.8 and
# share/doc/laszip/copyright; an unchanged build is not redone. The tools
# (clang, lld, llvm, dpkg-dev) are installed with apt where missing, as root.
# Exits 77 when this machine cannot fetch or build it (no apt, no root for the
# tools, the archive unreachable), 1 on any other failure.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. scripts/setup-lib.sh
say() { printf 'build-laszip: %s\n' "$*" >&2; }
die() { printf 'build-laszip: %s\n' "$*" >&2; exit 1; }
cannot() { printf 'build-laszip: cannot build here: %s\n' "$*" >&2; exit 77; }

SOURCE_PACKAGE=laszip
SOURCE_VERSION=3.5.0-2
SOURCE_RELEASE=trixie
PREFIX=${1:-build/laszip-fast}
case "$PREFIX" in /*) ;; *) PREFIX=$ROOT/$PREFIX ;; esac
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

# What the build depends on; the same digest means the same library.
# LLVM's x86 pass that turns conditional moves in loops back into branches
# would undo the branchless bisection of decodeSymbol (clang 14 does); with
# ThinLTO the code is generated at the link, so the linker is told too.
NO_CMOV_CONVERSION="-mllvm -x86-cmov-converter=false"
COMPILE_FLAGS="-O3 -DNDEBUG -march=x86-64 -mtune=generic -flto=thin -fno-semantic-interposition $NO_CMOV_CONVERSION"
LINK_FLAGS="-fuse-ld=lld -flto=thin -Wl,-O2 -Wl,-z,defs -Wl,-z,relro -Wl,-z,now -Wl,--as-needed -Wl,-mllvm,-x86-cmov-converter=false"
digest=$({ echo "$SOURCE_PACKAGE=$SOURCE_VERSION $COMPILE_FLAGS $LINK_FLAGS"
  cat scripts/build-laszip.sh scripts/laszip-patches/*.patch; } | sha256sum | cut -d' ' -f1)

mkdir -p "$PREFIX"
# Another build (a second test run, the wheel) may be under way into PREFIX.
exec 9>"$PREFIX.lock"
flock 9
if [ -f "$PREFIX/.build-digest" ] && [ "$(cat "$PREFIX/.build-digest")" = "$digest" ] &&
   [ -f "$PREFIX/lib/liblaszip.so.8" ]; then
  echo "$PREFIX"
  exit 0
fi

# The tools, from Debian's archive where missing.
missing=
for tool in clang:clang clang++:clang ld.lld:lld llvm-nm:llvm dpkg-source:dpkg-dev patch:patch cmake:cmake; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || missing="$missing ${tool#*:}"
done
if [ -n "$missing" ]; then
  command -v apt-get >/dev/null 2>&1 || cannot "no apt-get to install$missing"
  [ "$(id -u)" = 0 ] || command -v sudo >/dev/null 2>&1 ||
    cannot "installing$missing needs root (or run: apt-get install$missing)"
  say "installing$missing"
  as_root apt-get update -qq || cannot "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq $missing >/dev/null ||
    cannot "apt-get install$missing failed"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
start=$(date +%s)

# A private apt: its own sources list, package lists and cache, so that the
# system's apt configuration and lists stay as they are.
. /etc/os-release
uri=$(debian_archive_uri "$SOURCE_RELEASE") || uri=$(debian_archive_uri "${VERSION_CODENAME:-}") ||
  cannot "no Debian archive address in the apt sources"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || cannot "no $keyring to check Debian's archive with"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/src"
echo "deb-src [signed-by=$keyring] $uri $SOURCE_RELEASE main" >"$work/apt/sources.list"
set -- -o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/parts" \
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -q
# apt drops to its own user for downloads; that user cannot write into a private folder.
[ "$(id -u)" = 0 ] && set -- "$@" -o APT::Sandbox::User=root
say "fetching $SOURCE_PACKAGE $SOURCE_VERSION's source from $uri ($SOURCE_RELEASE)"
apt-get "$@" update >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; cannot "apt-get update of $uri $SOURCE_RELEASE failed"; }
# apt-get source checks the files against the signed release and unpacks them
# with dpkg-source, which applies Debian's patches.
(cd "$work/src" && apt-get "$@" source "$SOURCE_PACKAGE=$SOURCE_VERSION") >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; cannot "apt-get source $SOURCE_PACKAGE=$SOURCE_VERSION failed"; }
source=$work/src/$SOURCE_PACKAGE-${SOURCE_VERSION%-*}
[ -f "$source/CMakeLists.txt" ] || die "the unpacked source has no CMakeLists.txt"
for patch in scripts/laszip-patches/*.patch; do
  patch -d "$source" -p1 --quiet --forward <"$patch" || die "$patch does not apply"
done

# Only the C API leaves the library: the C functions and the C++ stream
# overloads (laszip_open_reader_stream, ...). The rest binds inside it, so the
# coder's calls are direct, not through the PLT.
cat >"$work/exports.map" <<'MAP'
{
  global:
    laszip_*;
    extern "C++" { laszip_*; };
  local:
    *;
};
MAP
say "building with $(clang --version | head -n 1)"
cmake -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_RELEASE="$COMPILE_FLAGS" -DCMAKE_CXX_FLAGS_RELEASE="$COMPILE_FLAGS" \
  -DCMAKE_SHARED_LINKER_FLAGS="$LINK_FLAGS -Wl,--version-script=$work/exports.map" \
  >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; die "cmake configure failed"; }
cmake --build "$work/build" --target laszip -j "$JOBS" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; die "the build failed"; }
built=$(ls "$work"/build/lib/liblaszip.so.8.* | head -n 1)
[ -f "$built" ] || die "no liblaszip.so.8.* in the build tree"
# Nothing else is exported.
stray=$(llvm-nm -D --defined-only "$built" | awk '{ print $3 }' | grep -v '^laszip_' | grep -v '^_Z[0-9]*laszip_' || true)
[ -z "$stray" ] || die "symbols other than laszip_* exported: $stray"

rm -rf "$PREFIX/include" "$PREFIX/lib" "$PREFIX/share"
mkdir -p "$PREFIX/include/laszip" "$PREFIX/lib" "$PREFIX/share/doc/laszip"
cp "$source"/include/laszip/*.h "$work"/build/include/laszip/*.h "$PREFIX/include/laszip/"
cp "$built" "$PREFIX/lib/"
ln -s "$(basename "$built")" "$PREFIX/lib/liblaszip.so.8"
ln -s liblaszip.so.8 "$PREFIX/lib/liblaszip.so"
cp "$source/debian/copyright" "$PREFIX/share/doc/laszip/copyright"
{ echo "source: Debian $SOURCE_PACKAGE $SOURCE_VERSION ($SOURCE_RELEASE), with Debian's patches"
  echo "patches: $(cd scripts/laszip-patches && echo *.patch)"
  echo "compiler: $(clang --version | head -n 1)"
  echo "flags: $COMPILE_FLAGS"
  echo "link: $LINK_FLAGS, exports laszip_* only"
  echo "build seconds: $(($(date +%s) - start))"; } >"$PREFIX/BUILD-INFO"
echo "$digest" >"$PREFIX/.build-digest"
say "built $PREFIX/lib/$(basename "$built") in $(($(date +%s) - start)) s"
echo "$PREFIX"
