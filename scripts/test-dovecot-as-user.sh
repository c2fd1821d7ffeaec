#!/usr/bin/env bash
# Runs the `dovecot` tests of a built folder as an ordinary user, as a developer who is not root
# runs them. As root it runs them as the system user qh-tests (made on first use), which may
# write only where CTest and the Dovecot fixture write in the build folder, and only for the run.
# Usage: scripts/test-dovecot-as-user.sh [build-dir]   (extra ctest arguments in CTEST_ARGS)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck disable=SC2206
tests=(ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --no-tests=error -L dovecot ${CTEST_ARGS:-})

if [ "$(id -u)" -ne 0 ]; then
  QT_QPA_PLATFORM=offscreen exec "${tests[@]}"
fi

user=qh-tests
id "$user" >/dev/null 2>&1 ||
  useradd --system --user-group --home-dir "/var/lib/$user" --shell /usr/sbin/nologin "$user"
home=$(getent passwd "$user" | cut -d: -f6)
install -d -o "$user" -g "$(id -g "$user")" -m 700 "$home"
as_user() {
  runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" \
    LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen "$@"
}
# A checkout under a private folder (root's home, say) is reached through folders the user may
# not pass: let it pass them (search only, no listing) for the run.
opened=()
for dir in "$root" "$build"; do
  while [ "$dir" != / ]; do
    dir=$(dirname "$dir")
    if ! as_user test -x "$dir"; then
      chmod o+x "$dir"
      opened+=("$dir")
    fi
  done
done
reclose() { [ ${#opened[@]} -eq 0 ] || chmod o-x "${opened[@]}"; }
trap reclose EXIT
if ! as_user test -r "$build/CTestTestfile.cmake" -a -r "$root/CMakeLists.txt"; then
  echo "$user cannot read $root or $build: put the checkout where other users can read it" >&2
  exit 1
fi

# Where the fixture links its server's folder, and CTest's own log; given back after the run.
owner=$(stat -c %u:%g "$build")
mkdir -p "$build/Testing/Temporary"
trap 'chown "$owner" "$build/tests"; chown -R "$owner" "$build/Testing"; reclose' EXIT
chown "$user" "$build/tests"
chown -R "$user" "$build/Testing"
as_user "${tests[@]}"
