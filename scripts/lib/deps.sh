# Installs the Debian packages the build, the tests and the demo need, and
# any named as arguments. Sourced by scripts/test, scripts/demo and scripts/bench.

kvr_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libqt6sql6-ibase
  firebird3.0-server firebird3.0-utils
  libcurl4-openssl-dev libssl-dev nettle-dev libsodium-dev libzstd-dev libbz2-dev libdivsufsort-dev minisign ca-certificates openssl squid
  7zip python3 zstd bsdiff procps gcc-mingw-w64-x86-64-posix
  libgtest-dev libgmock-dev
  fonts-liberation fonts-dejavu-core
  xvfb icewm xdotool x11-utils imagemagick curl
)

kvr_install_deps() {
  local missing=()
  local p
  for p in "${kvr_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  # The Firebird packages would start the system's server; ours are private.
  echo "firebird3.0-server shared/firebird/enabled boolean false" | "${sudo[@]}" debconf-set-selections 2>/dev/null || true
  # Nor may a package start a system service (nginx would listen on every
  # address): the servers the scripts need are their own, on loopback.
  local policy=/usr/sbin/policy-rc.d made=
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee $policy >/dev/null
    "${sudo[@]}" chmod 755 $policy
    made=1
  fi
  local status=0
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" ||
    status=$?
  [ -z "$made" ] || "${sudo[@]}" rm -f $policy
  return $status
}

kvr_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
