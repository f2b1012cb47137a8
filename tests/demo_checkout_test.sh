#!/usr/bin/env bash
# scripts/demo from a read-only checkout under /opt with the build folder under
# /tmp, simulated in a mount namespace whose /opt and /tmp are fresh, holding
# binds of this checkout and build folder: the demo builds the sample package
# for AArch64 and upgrades the emulated AArch64 gateway root with it.
#
# usage: demo_checkout_test.sh SOURCE_DIR BUILD_DIR
# Exit status: 0 when the demo's upgrade succeeded; 77 when this machine
# can't make the namespace.
set -eu
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
if ! command -v bwrap >/dev/null; then
    echo "skipped: bwrap (package bubblewrap) is not installed" >&2
    exit 77
fi
outer() {
    bwrap --dev-bind / / --tmpfs /opt --ro-bind "$source" /opt/quibor-checkout \
        --tmpfs /tmp --bind "$build" /tmp/quibor-build --chdir / -- "$@"
}
if ! error=$(outer true 2>&1); then
    echo "skipped: bwrap cannot make the namespace here: $error" >&2
    exit 77
fi
out=$(outer env QUIBOR_BUILD_DIR=/tmp/quibor-build /opt/quibor-checkout/scripts/demo --no-build 2>&1) || {
    printf '%s\n' "$out" >&2
    echo "demo_checkout_test: the demo failed" >&2
    exit 1
}
expected_lines=("== exit status: 0" "== package file: removed" "issue=2026-11-25")
# Where gateway roots must work, the upgrade ran in the emulated AArch64 one.
[ -z "${QUIBOR_REQUIRE_GATEWAY:-}" ] || expected_lines+=("== the aarch64 gateway root" "aarch64 machine")
for expected in "${expected_lines[@]}"; do
    case "$out" in
    *"$expected"*) ;;
    *) printf '%s\n' "$out" >&2; echo "demo_checkout_test: no \"$expected\" in the demo's output" >&2; exit 1 ;;
    esac
done
echo "the demo ran from /opt/quibor-checkout with the build folder /tmp/quibor-build"
