#!/usr/bin/env bash
# The demo and the runner, gateway and demo tests pass for an ordinary user,
# whose sandboxes are user namespaces in which / and root's folders belong to
# an owner outside them (the overflow user). Run by root as a uid that no
# account and no process uses and that is not the overflow uid, over this
# build: in a private mount namespace the folders that the demo and the tests
# write in (test-work, demo, gateway-cache, ctest's Testing) are replaced by
# folders of that user.
#
# usage: ordinary_user_test.sh SOURCE_DIR BUILD_DIR
# Exit status 77 (skip, with the reason) when not root or when this machine
# lacks what it needs.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
skip() { echo "skipped: $*" >&2; exit 77; }
[[ $(id -u) == 0 ]] || skip "acting as another user needs root (as an ordinary user, the suite itself is the test)"
for tool in setpriv unshare mount; do command -v "$tool" >/dev/null || skip "no $tool (package util-linux)"; done

overflow=$(cat /proc/sys/kernel/overflowuid)
uid=""
for candidate in $(seq 1001 1100); do
  [[ $candidate != "$overflow" ]] || continue
  getent passwd "$candidate" >/dev/null && continue
  getent group "$candidate" >/dev/null && continue
  [[ -z $(find /proc -mindepth 1 -maxdepth 1 -user "$candidate" 2>/dev/null) ]] || continue  # no process of it
  uid=$candidate
  break
done
[[ -n $uid ]] || skip "no unused uid between 1001 and 1100"
as_user() { setpriv --reuid="$uid" --regid="$uid" --clear-groups env HOME="$work/home" "$@"; }

mkdir -p "$build/test-work"
work=$(mktemp -d "$build/test-work/ordinary-user.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir -p "$work"/{home,test-work,demo,Testing,gateway-cache/debian11}
# The .debs only: the user unpacks its own BusyBox from them.
cp "$build"/gateway-cache/*.deb "$work/gateway-cache/" 2>/dev/null || true
cp "$build"/gateway-cache/debian11/*.deb "$work/gateway-cache/debian11/" 2>/dev/null || true
chown -R "$uid:$uid" "$work"
as_user test -r "$source_dir/scripts/demo" -a -x "$build/bin/quibor-pack" -a -r "$build/CTestTestfile.cmake" ||
  skip "user $uid can't read the checkout ($source_dir) or the build folder ($build): a folder on the way is private"

user_run=$work/user-run.sh
cat >"$user_run" <<SCRIPT
set -eu
# test-work last: the others lie in it.
for folder in demo Testing gateway-cache test-work; do
  mkdir -p "$build/\$folder"
  mount --bind "$work/\$folder" "$build/\$folder"
done
exec setpriv --reuid=$uid --regid=$uid --clear-groups env HOME="$work/home" "\$@"
SCRIPT
in_namespace() { unshare --mount --propagation private /bin/sh "$user_run" "$@"; }

echo "== as user $uid (the overflow uid is $overflow): scripts/demo --no-build"
status=0
out=$(in_namespace env QUIBOR_BUILD_DIR="$build" "$source_dir/scripts/demo" --no-build 2>&1) || status=$?
printf '%s\n' "$out"
((status == 0)) || { echo "FAIL: the demo ended with status $status as user $uid" >&2; exit 1; }
for expected in "== exit status: 0" "== package file: removed" "issue=2026-11-25"; do
  [[ $out == *"$expected"* ]] || { echo "FAIL: no \"$expected\" in the demo's output" >&2; exit 1; }
done
if [[ -n ${QUIBOR_REQUIRE_GATEWAY:-} && $out != *"aarch64 machine"* ]]; then
  echo "FAIL: QUIBOR_REQUIRE_GATEWAY is set, but the demo ran in no AArch64 root" >&2
  exit 1
fi

echo "== as user $uid: the runner, gateway and demo tests"
in_namespace ctest --test-dir "$build" -L '^(runner|gateway|demo)$' --output-on-failure --no-tests=error -j "$(nproc)"
