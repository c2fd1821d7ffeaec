#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the project needs.
# Skips apt-get when all of them are already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev libqt6svg6 libxcb1-dev
  libetpan-dev libgmime-3.0-dev nlohmann-json3-dev libcurl4-gnutls-dev libsecret-1-dev
  libicu-dev libsqlite3-dev libcpp-httplib-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dovecot-imapd gnome-keyring dbus xvfb fonts-dejavu-core fonts-noto-color-emoji
  openssl imapfilter python3
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
