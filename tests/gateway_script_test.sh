#!/usr/bin/env bash
# scripts/gateway runs a user's own package in the emulated gateway root of
# the package's machine (found from its ELF header) and shows the script's
# output, the exit status, the installed tree and the record; a failing
# script's status is its own, and leaves no record.
#
# usage: gateway_script_test.sh SOURCE_DIR BUILD_DIR
# Exit status 77 (skip) when this machine can make no gateway root of a target
# (a failure instead where QUIBOR_REQUIRE_GATEWAY is set).
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
mkdir -p "$build/test-work"
work=$(mktemp -d "$build/test-work/gateway-script.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 022
export QUIBOR_BUILD_DIR=$build

fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$work/tree/etc"
echo "version=7" >"$work/tree/etc/version"
printf '#### QUIBOR PACKAGE BUILD INFO START\nissue=own-7\n#### QUIBOR PACKAGE BUILD INFO END\n' >"$work/build-info.txt"
printf 'echo "own script: $1"\nexit 3\n' >"$work/failing.sh"

ran=0
for target in native armhf; do
  [[ $target == native || -f $build/lib/quibor/$target/libquibor_runner.a ]] || continue
  for kind in sample failing; do
    script=$source_dir/sample/upgrade.sh
    [[ $kind == failing ]] && script=$work/failing.sh
    package=$work/own-$kind-$target
    "$build/bin/quibor-pack" -q --tree "$work/tree" --script "$script" --build-info "$work/build-info.txt" \
      --target "$target" -o "$package"
    status=0
    out=$("$source_dir/scripts/gateway" "$package" --root "$work/root-$kind-$target" 2>&1) || status=$?
    if ((status == 77)); then
      [[ -z ${QUIBOR_REQUIRE_GATEWAY:-} ]] || fail "QUIBOR_REQUIRE_GATEWAY is set, but: $out"
      echo "skipped the $target root: $out"
      continue
    fi
    machine=$([[ $target == native ]] && uname -m || echo armv7l)
    case $kind in
      sample) want_status=0 expected=("== the $target gateway root" "$machine machine" "== exit status: 0"
        "== package file: removed" "quibor_app/etc/version" "issue=own-7") ;;
      failing) want_status=3 expected=("own script: /dev/NULL" "== exit status: 3"
        "Error, upgrade script has terminated with 3!" "(none)") ;;
    esac
    ((status == want_status)) || { printf '%s\n' "$out" >&2; fail "$kind $target: status $status, not $want_status"; }
    for text in "${expected[@]}"; do
      [[ $out == *"$text"* ]] || { printf '%s\n' "$out" >&2; fail "$kind $target: no \"$text\" in the output"; }
    done
    ran=$((ran + 1))
  done
done
((ran)) || exit 77
echo "scripts/gateway ran $ran packages in their targets' roots"
