# Shell functions used by setup.sh. POSIX sh.

VENV=${VANTORIX_VENV:-.venv}
LASZIP_PACKAGES="liblaszip-dev"

say() { printf 'setup: %s\n' "$*"; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else die "root is needed to install LASzip with apt (run as root or install sudo)"; fi
}

laszip_installed() {
  v=$(dpkg-query -W -f='${Status} ${Version}' liblaszip-dev 2>/dev/null) || return 1
  case "$v" in "install ok installed 3.5"*) return 0 ;; esac
  return 1
}

# The archive URI the machine already uses for its own release, read from
# its apt sources (deb822 or one-line form), so no mirror is hard-wired here.
debian_archive_uri() {
  codename=$1
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v c="$codename" '
      /^[[:space:]]*$/ { if (uri != "" && suite) { print uri; exit } uri=""; suite=0; next }
      tolower($1) == "uris:" { uri=$2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == c) suite=1 }
      END { if (uri != "" && suite) print uri }' "$f"
  done | head -n 1 | grep . && return 0
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk -v c="$codename" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i+1) == c) { print $i; exit } } }' |
    head -n 1 | grep .
}

next_release() {
  case "$1" in
    bookworm) echo trixie ;;
    trixie) echo forky ;;
    *) return 1 ;;
  esac
}

install_laszip() {
  if laszip_installed; then say "LASzip 3.5 already installed"; return 0; fi
  command -v apt-get >/dev/null 2>&1 || die "no apt-get: install LASzip 3.5 (headers laszip/laszip_api.h, liblaszip.so) yourself, then run: pip install ."
  . /etc/os-release
  codename=${VERSION_CODENAME:-}
  [ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"
  as_root apt-get update -qq
  candidate=$(apt-cache policy liblaszip-dev 2>/dev/null | awk '/Candidate:/ { print $2 }')
  case "$candidate" in
    3.5*) say "installing liblaszip-dev $candidate from $codename" ;;
    *)
      next=$(next_release "$codename") || die "liblaszip-dev 3.5 is not in Debian $codename and no next release is known"
      uri=$(debian_archive_uri "$codename") || die "cannot find the Debian archive address in the apt sources"
      say "liblaszip-dev 3.5 is not in $codename; taking it from $next ($uri), pinned"
      # Everything from the next release is pinned away except LASzip itself.
      as_root sh -c "cat > /etc/apt/preferences.d/vantorix-laszip" <<PIN
Package: *
Pin: release n=$next
Pin-Priority: -10

Package: liblaszip-dev liblaszip8 liblaszip-api8
Pin: release n=$next
Pin-Priority: 500
PIN
      as_root sh -c "cat > /etc/apt/sources.list.d/vantorix-$next.sources" <<SRC
Types: deb
URIs: $uri
Suites: $next
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
      as_root apt-get update -qq
      ;;
  esac
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq $LASZIP_PACKAGES >/dev/null
  laszip_installed || die "liblaszip-dev 3.5 did not install"
  say "LASzip $(dpkg-query -W -f='${Version}' liblaszip-dev) installed"
}

# The web server the tests of vantorix.parallel's HTTP reading serve files
# with (run without root, on a free port); a machine without it skips them.
install_nginx() {
  if command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; then return 0; fi
  command -v apt-get >/dev/null 2>&1 || { say "no apt-get: the HTTP tests skip without nginx"; return 0; }
  say "installing nginx-light (for the tests over HTTP)"
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq nginx-light >/dev/null ||
    { as_root apt-get update -qq && DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq nginx-light >/dev/null; } ||
    say "nginx-light did not install: the HTTP tests will skip"
}

find_python312() {
  for p in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)/versions"/3.12*/bin/python3.12 \
           "$HOME/.pyenv/versions"/3.12*/bin/python3.12 /root/.pyenv/versions/3.12*/bin/python3.12; do
    if "$p" -c 'import sys, venv; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
      command -v "$p" 2>/dev/null || echo "$p"; return 0
    fi
  done
  return 1
}

make_venv() {
  if [ -x "$VENV/bin/python" ] && "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    return 0
  fi
  py=$(find_python312) || die "Python 3.12 not found (tried python3.12 on PATH and pyenv's 3.12.x); install it, e.g. 'pyenv install 3.12'"
  say "creating $VENV with $py"
  rm -rf "$VENV"
  "$py" -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
}

# CI and developers build with warnings as errors (VANTORIX_WERROR=OFF to
# build without); a plain `pip install .` does not.
WERROR=${VANTORIX_WERROR:-ON}
# Two cores are what a developer's or CI's machine is planned for.
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
export CMAKE_BUILD_PARALLEL_LEVEL

# A digest of everything the build reads; an unchanged tree is not rebuilt.
source_digest() {
  { find pyproject.toml CMakeLists.txt python cmake src -type f -not -name '*.pyc' -print | LC_ALL=C sort |
      xargs cat; echo "werror=$WERROR"; } | sha256sum | cut -d' ' -f1
}

install_project() {
  stamp="$VENV/.vantorix-installed"
  digest=$(source_digest)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ] &&
     "$VENV/bin/python" -c 'import vantorix' 2>/dev/null; then
    say "vantorix is up to date in $VENV"
    return 0
  fi
  say "building and installing vantorix into $VENV (warnings as errors: $WERROR)"
  "$VENV/bin/python" -m pip install -q --config-settings=cmake.define.VANTORIX_WERROR="$WERROR" \
    ".[test,dev,plot,dask]"
  echo "$digest" > "$stamp"
}
