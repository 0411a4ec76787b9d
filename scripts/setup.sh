#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  # LLVM's linker: scripts/test.sh links its trees with it (quicker than GNU ld).
  lld
  libspdlog-dev libfmt-dev nlohmann-json3-dev libeigen3-dev libserialport-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # orocos-KDL: the peer solver of the kinematics benchmark only, not used by the library.
  liborocos-kdl-dev
  python3 python3-can
  qt6-base-dev qt6-base-private-dev libqt6opengl6-dev libqcustomplot-dev
  # The tactile viewer's labels are Chinese: a small CJK sans-serif font draws them.
  fonts-wqy-microhei
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  # Another package-manager run (a fresh machine often runs its automatic updates at boot) holds
  # apt's locks for a while: wait up to 10 minutes for them instead of failing at once.
  APT_WAIT=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${APT_WAIT[@]}" update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get "${APT_WAIT[@]}" install -y --no-install-recommends "${missing[@]}"
fi
