# Fetches a Debian source package into ./src, adding the deb-src entries of
# the machine's sources for the call when it has none. Sourced by the
# build-mingw-*.sh scripts, which set SUDO.
#   kvr_debian_source PACKAGE
kvr_debian_source() {
  added=
  if ! apt-get source --print-uris "$1" >/dev/null 2>&1; then
    for f in /etc/apt/sources.list.d/*.sources; do   # the same entries, for source packages
      case $f in *-src.sources) continue;; esac
      sed -n '/^Types: deb$/,/^$/p' "$f" | sed 's/^Types: deb$/Types: deb-src/'
    done | $SUDO tee /etc/apt/sources.list.d/kvr-src.sources >/dev/null
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
    added=1
  fi
  mkdir -p src
  # The newest source may be one the mirror lacks (a security update): then
  # each version the sources list, until one comes.
  (cd src && { apt-get source -q "$1" >/dev/null 2>&1 ||
    for version in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p'); do
      apt-get source -q "$1=$version" >/dev/null 2>&1 && break
    done; })
  if [ -n "$added" ]; then
    $SUDO rm -f /etc/apt/sources.list.d/kvr-src.sources
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
  fi
}
