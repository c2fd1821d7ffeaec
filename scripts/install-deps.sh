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
  dovecot-imapd gnome-keyring dbus xvfb fonts-dejavu-core fonts-noto-core fonts-noto-color-emoji
  openssl imapfilter python3
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Runs a command, showing its output only when it fails.
quietly() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }
}

# dovecot-core enables and starts the system's Dovecot (143 and 993 on every interface, logins for
# the machine's users); the tests start private instances of their own and need none of it.
dovecot_units=(dovecot.service dovecot.socket)
systemd_runs() { [ -d /run/systemd/system ]; }

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  # A runtime mask keeps the package from starting the service; it would be gone at the next boot.
  if systemd_runs; then
    quietly $sudo systemctl mask --runtime "${dovecot_units[@]}"
    trap 'quietly $sudo systemctl unmask --runtime "${dovecot_units[@]}"' EXIT
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  if systemd_runs; then
    quietly $sudo systemctl unmask --runtime "${dovecot_units[@]}"
    trap - EXIT
  fi
fi

# Stops and disables the system's Dovecot wherever it is enabled or running (also after an earlier
# install); does nothing, and asks for nothing, once it is off.
for unit in "${dovecot_units[@]}"; do
  if systemctl --quiet is-enabled "$unit" 2>/dev/null ||
     { systemd_runs && systemctl --quiet is-active "$unit"; }; then
    if systemd_runs; then
      quietly $sudo systemctl disable --now "$unit"
    else
      quietly $sudo systemctl disable "$unit"
    fi
  fi
done
if compgen -G '/etc/rc[2-5].d/S*dovecot' >/dev/null; then
  quietly $sudo update-rc.d dovecot disable
fi
pid=$(cat /run/dovecot/master.pid 2>/dev/null || true)
if [ -n "$pid" ] && [ -d "/proc/$pid" ]; then
  quietly $sudo service dovecot stop
fi
