#!/bin/sh
# Runs a test program with the build tree's test-work folder on a tmpfs, as in
# a checkout on tmpfs: readdir there returns names (hard-linked ones too) in
# another order than on ext4, and nothing may depend on that order.
#
# usage: on_tmpfs.sh BUILD_DIR PROGRAM [ARG...]
# Exit status: the program's; 77 when this machine can't make the mount.
set -eu
build=$(cd "$1" && pwd)
shift
if ! command -v bwrap >/dev/null; then
    echo "skipped: bwrap (package bubblewrap) is not installed" >&2
    exit 77
fi
mkdir -p "$build/test-work"
if ! error=$(bwrap --dev-bind / / --tmpfs "$build/test-work" -- true 2>&1); then
    echo "skipped: bwrap cannot mount a tmpfs here: $error" >&2
    exit 77
fi
exec bwrap --dev-bind / / --tmpfs "$build/test-work" -- "$@"
