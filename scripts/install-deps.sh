#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run, when it is missing.
# Idempotent: a machine that has everything is left alone and nothing is downloaded.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl libcurl4-openssl-dev
  libpugixml-dev libfmt-dev nlohmann-json3-dev
  libboost-dev libcpp-httplib-dev
  libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dbusmock dbus
  qt6-base-dev qt6-qpa-plugins
  libxcb1-dev libxcb-xinput-dev libxcb-randr0-dev
  libxau-dev libxtst-dev libx11-xcb-dev xvfb xauth xdotool x11-xserver-utils x11-utils x11-xkb-utils xinput libx11-dev libxss-dev
  libxml2-utils polkitd
  libzip-dev
  libpng-dev libgif-dev libfreetype-dev libfontconfig-dev fonts-liberation2
  librsvg2-bin
  dpkg-dev lintian
  xserver-xorg-core xserver-xorg-video-dummy
  clang-14 libclang-rt-14-dev ccache
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
