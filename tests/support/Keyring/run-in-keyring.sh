#!/bin/sh
# Runs a test program inside a private D-Bus session with its own gnome-keyring Secret Service,
# in fresh HOME and XDG_RUNTIME_DIR folders that are removed afterwards. The login keyring is
# created and unlocked without a prompt, unless QH_KEYRING_UNLOCK=0 asks for a keyring that was
# never unlocked. Usage: run-in-keyring.sh PROGRAM [ARGS...]
set -eu

if [ "${1:-}" = "--inside-session" ]; then
    shift
    if [ "${QH_KEYRING_UNLOCK:-1}" = "0" ]; then
        gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
    else
        password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
        printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    fi
    daemon=$!
    if ! gdbus wait --session --timeout 10 org.freedesktop.secrets; then
        echo "keyring fixture: the Secret Service did not appear on the session bus" >&2
        kill "$daemon" 2>/dev/null || true
        exit 1
    fi
    status=0
    "$@" || status=$?
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    exit "$status"
fi

# Listing the test names needs no keyring.
for arg in "$@"; do
    case "$arg" in --gtest_list_tests) exec "$@" ;; esac
done

for tool in dbus-run-session gnome-keyring-daemon gdbus; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "keyring fixture: $tool is missing (packages dbus, gnome-keyring, libglib2.0-bin)" >&2
        exit 1
    fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qh-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/home" "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY

status=0
dbus-run-session -- "$0" --inside-session "$@" || status=$?
exit "$status"
