#!/usr/bin/env bash
# Installs the Debian 12 packages the build, tests, benchmarks and fuzzers need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  clang-14 libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libasio-dev nlohmann-json3-dev libicu-dev zlib1g-dev
  qt6-base-dev qt6-image-formats-plugins xvfb xclip libpng-dev liblcms2-utils icc-profiles-free
  xdg-user-dirs
  iproute2
  libx11-dev libxext-dev libxdamage-dev libxrandr-dev libxfixes-dev libdrm-dev
  libavcodec-dev libavutil-dev libswscale-dev libpulse-dev ffmpeg pulseaudio pulseaudio-utils edid-decode
  libxtst-dev libxrender-dev libxkbfile-dev openbox x11-xkb-utils libxres-dev
  libatspi2.0-dev at-spi2-core dbus
  chromium
  libsystemd-dev
  libavahi-client-dev avahi-daemon avahi-utils
  trayer xdotool x11-utils fonts-dejavu-core
  dunst desktop-file-utils dpkg-dev
  tk
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
