# Sample upgrade script for quibor packages: the reference for writing one.
#
# The package runs this file with /bin/sh as
#     /bin/sh /tmp/quibor_upgrade.sh [-n] /dev/NULL
# with FW_SHA256SUM (the SHA-256 of the payload stream) and FWQBX_ELFILE (the
# package executable) in the environment. Starting "$FWQBX_ELFILE" with
# FWQBX_DUMPOUT=STDOUT writes the payload (.xz of a tar of quibor_app/) to
# standard output. The exit status of this script is the package's.
#
# What it does:
#   1. verifies the payload stream against FW_SHA256SUM, before anything is unpacked;
#   2. with -n, stops there: check only, nothing is installed;
#   3. unpacks into a staging folder beside the install location;
#   4. swaps the new quibor_app in for the previous one, keeping the previous
#      tree until the swap has succeeded and putting it back if it fails.
# Any failure leaves the previous installation as it was and exits non-zero.
#
# Runs on BusyBox sh with BusyBox tar, xz and sha256sum, and on dash with the
# GNU tools.

# Where quibor_app/ is installed: $QUIBOR_INSTALL_DIR/quibor_app.
QUIBOR_INSTALL_DIR=${QUIBOR_INSTALL_DIR:-/opt}

target="$QUIBOR_INSTALL_DIR/quibor_app"
staging="$QUIBOR_INSTALL_DIR/.quibor_app.new.$$"
previous="$QUIBOR_INSTALL_DIR/.quibor_app.old.$$"
status_dir=""

say() { echo "quibor-upgrade: $*"; }
fail() {
    echo "quibor-upgrade: error: $*" >&2
    cleanup
    exit 1
}
cleanup() {
    [ -n "$status_dir" ] && rm -rf "$status_dir"
    [ -d "$staging" ] && rm -rf "$staging"
    return 0
}
trap 'cleanup; exit 1' HUP INT TERM

check_only=false
[ "$1" = "-n" ] && check_only=true

[ -n "$FWQBX_ELFILE" ] && [ -x "$FWQBX_ELFILE" ] || fail "the package executable is unknown (FWQBX_ELFILE)"
case "$FW_SHA256SUM" in
    ????????????????????????????????????????????????????????????????) ;;
    *) fail "the package carries no valid payload digest" ;;
esac

dump_payload() { FWQBX_DUMPOUT=STDOUT "$FWQBX_ELFILE"; }

# 1. Verify the payload exactly as the package streams it.
say "verifying the payload"
sum=$(dump_payload | sha256sum) || fail "could not read the payload"
sum=${sum%% *}
[ "$sum" = "$FW_SHA256SUM" ] || fail "payload digest mismatch: got $sum, expected $FW_SHA256SUM"
say "payload verified ($sum)"

if $check_only; then
    say "check only (-n): nothing installed"
    exit 0
fi

# 2. Unpack into the staging folder. Each stage of the pipeline leaves its
#    status behind, since a plain pipeline reports only the last one.
mkdir -p "$QUIBOR_INSTALL_DIR" || fail "cannot create $QUIBOR_INSTALL_DIR"
rm -rf "$staging" && mkdir "$staging" || fail "cannot create $staging"
status_dir=$(mktemp -d "$QUIBOR_INSTALL_DIR/.quibor_status.XXXXXX") || fail "cannot create a status folder"
say "unpacking into $staging"
{ dump_payload; echo $? > "$status_dir/dump"; } |
    { xz -dc; echo $? > "$status_dir/xz"; } |
    { tar -xf - -C "$staging"; echo $? > "$status_dir/tar"; }
for stage in dump xz tar; do
    [ "$(cat "$status_dir/$stage" 2>/dev/null)" = 0 ] || fail "unpacking failed ($stage)"
done
[ -d "$staging/quibor_app" ] || fail "the payload holds no quibor_app/"

# 3. Swap: the previous tree stays until the new one is in place.
if [ -e "$target" ] || [ -L "$target" ]; then
    mv "$target" "$previous" || fail "cannot move the previous installation aside"
fi
if ! mv "$staging/quibor_app" "$target"; then
    [ -e "$previous" ] && mv "$previous" "$target"
    fail "cannot move the new installation into place; the previous one is restored"
fi
rm -rf "$previous"
cleanup
sync 2>/dev/null
say "installed $target"
exit 0
