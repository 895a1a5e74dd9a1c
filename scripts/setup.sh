#!/usr/bin/env bash
# Installs every Debian package the project needs, only when something is missing.
# Idempotent and non-interactive; runs apt-get update only before an install.
set -euo pipefail

PACKAGES=(
  cmake ninja-build ccache g++ pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev
  libcpp-httplib-dev libsodium-dev libvips-dev libboost-dev libnghttp2-dev
  qt6-base-dev qt6-multimedia-dev libpoppler-qt6-dev
  qt6-webengine-dev qt6-positioning-dev libqt6positioning6-plugins
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav qpdf
  # the real-window walk (tests/real_window): a private X server and native input through XTest
  xvfb libx11-dev libxtst-dev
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
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ccache keeps rebuilds cheap; cap its size so CI machines stay tidy.
ccache --max-size=5G >/dev/null 2>&1 || true
