# Sample upgrade script for quibor packages: the reference for writing one.
#
# The package runs this file with /bin/sh as
#     /bin/sh /tmp/quibor_upgrade.sh [-n] /dev/NULL
# with FW_SHA256SUM (the SHA-256 of the payload stream) and FWQBX_ELFILE (the
# package executable) in the environment. Starting "$FWQBX_ELFILE" with
# FWQBX_DUMPOUT=STDOUT writes the payload (.xz of a tar of quibor_app/) to
# standard output. The exit status of this script is the package's: after
# status 0 the package records the build as installed, so 0 means installed.
#
# Layout in $QUIBOR_INSTALL_DIR (default /opt):
#     quibor_app         a symbolic link, relative, to the installed tree
#     .quibor_app.1      the trees; the one quibor_app does not point to is
#     .quibor_app.2      the fallback, kept until the next upgrade removes it
# and, only while an upgrade runs or after it was interrupted:
#     .quibor_app.staging  the payload being unpacked, and the digest's work files
#     .quibor_app.link     the next quibor_app, before it is renamed into place
#     .quibor_app.trash    a tree being removed
# quibor_app is switched by renaming a new link over it (rename(2) is atomic),
# so at every instant it resolves to one complete tree, the old or the new.
# A plain quibor_app folder (from an earlier script) becomes the fallback tree
# at the first switch; only that one-time migration has a moment without
# quibor_app, and the next run repairs an interruption there.
#
# What a run does:
#   1. completes or rolls back what an interrupted earlier run left, then
#      removes the staging, link, trash and fallback;
#   2. refuses a package file that another user could replace, also by
#      renaming a folder above it;
#   3. unpacks the payload into staging while hashing the same bytes, from one
#      run of the package, and compares the digest with FW_SHA256SUM;
#   4. syncs, names the staged tree, switches quibor_app to it, syncs again;
#   5. runs the opkg maintainer scripts in opkg's order around the switch: the
#      installed tree's opkg/info/*.prerm before it, the new tree's
#      opkg/info/*.postinst after it; if one fails, switches back. Any other
#      failure after the prerm starts the installed tree again (postinst
#      abort-upgrade), and a HUP, INT or TERM after the switch switches back.
# -n installs just the same but runs no maintainer scripts (no restarts). To
# check a package without installing it: FWQBX_DUMPOUT=STDOUT ./package | xz -t
# Any failure leaves the previous tree installed and exits non-zero.
#
# Runs on BusyBox sh with BusyBox tar, xz, sha256sum and mv, and on dash with
# the GNU tools.

# Where quibor_app is installed: $QUIBOR_INSTALL_DIR/quibor_app.
QUIBOR_INSTALL_DIR=${QUIBOR_INSTALL_DIR:-/opt}

dir=$QUIBOR_INSTALL_DIR
target=$dir/quibor_app
staging=$dir/.quibor_app.staging
next_link=$dir/.quibor_app.link
trash=$dir/.quibor_app.trash

say() { printf 'quibor-upgrade: %s\n' "$*"; }
warn() { printf 'quibor-upgrade: error: %s\n' "$*" >&2; }
fail() {
    warn "$*"
    start_again
    tidy
    exit 1
}

# A signal: back to the previous tree if the switch was made (the package,
# likely ended by the same signal, then keeps the record of the previous
# build), and the previous tree started again. A second signal does not cut
# this short.
interrupted() {
    [ -n "$interrupted" ] && return 0
    interrupted=1
    warn "interrupted"
    recover_missing_target
    if [ -n "$new_tree" ] && [ "$(current_tree)" = "$new_tree" ]; then switch_back; fi
    start_again
    tidy
    exit 1
}

# Starts the installed tree again once its prerm stopped it and it was not
# switched away from.
start_again() {
    [ -n "$stopped" ] || return 0
    stopped=""
    run_hooks "$target" postinst abort-upgrade ${new_version:+"$new_version"} ||
        warn "the previous tree's postinst failed to start it again"
}

# The name of the tree of this script that quibor_app points to, if any. A
# link made by other hands may spell it otherwise (/opt/.quibor_app.1,
# ./.quibor_app.1): it still names the installed tree, never one to remove.
current_tree() {
    [ -L "$target" ] || return 1
    name=$(readlink "$target") || return 1
    case $name in
        .quibor_app.1 | .quibor_app.2) printf '%s\n' "$name" ;;
        *)
            for name in .quibor_app.1 .quibor_app.2; do
                if [ "$target" -ef "$dir/$name" ]; then
                    printf '%s\n' "$name"
                    return 0
                fi
            done
            return 1
            ;;
    esac
}

# Removes a tree by first renaming it, so that a part-removed tree never
# carries a tree's name.
remove_tree() {
    [ -e "$1" ] || [ -L "$1" ] || return 0
    rm -rf "$trash" && mv -f "$1" "$trash" && rm -rf "$trash"
}

# Removes what a run leaves only while it works: staging, link, trash, and a
# tree that quibor_app does not point to unless it is the fallback to keep.
tidy() {
    rm -rf "$staging" "$trash" "$next_link"
    if [ -n "$new_tree" ] && [ "$(current_tree)" != "$new_tree" ]; then
        remove_tree "$dir/$new_tree"
    fi
    return 0
}
new_tree="" new_version="" stopped="" interrupted=""
trap interrupted HUP INT TERM

# Puts quibor_app back when an interrupted run left none: the link that run
# had ready (a tree is linked only once it is complete and synced), a tree
# that an earlier version of this script had moved aside, or a tree of ours.
recover_missing_target() {
    [ -e "$target" ] && return 0
    if [ -L "$next_link" ] && [ -d "$next_link" ]; then
        mv -f -T "$next_link" "$target" && say "completed the switch of an interrupted upgrade" && return 0
    fi
    for aside in "$dir"/.quibor_app.old.*; do
        if [ -d "$aside" ] && [ ! -L "$aside" ]; then
            rm -f "$target"
            mv -f -T "$aside" "$target" && say "restored the tree of an interrupted upgrade" && return 0
        fi
    done
    for tree in .quibor_app.1 .quibor_app.2; do
        if [ -d "$dir/$tree" ] && [ ! -L "$dir/$tree" ]; then
            rm -f "$next_link"
            ln -s "$tree" "$next_link" && mv -f -T "$next_link" "$target" &&
                say "linked the tree of an interrupted upgrade" && return 0
        fi
    done
    [ -L "$target" ] && warn "$target points nowhere and there is no tree to restore"
    return 0
}

# Step 1: whatever an earlier run left, whatever its PID. Sets current.
# Starts no command where there is nothing to do: an upgrade's time counts.
recover() {
    recover_missing_target
    current=$(current_tree)
    removed=false
    for stale in "$staging" "$trash" "$next_link" \
        "$dir"/.quibor_app.new.* "$dir"/.quibor_app.old.* "$dir"/.quibor_status.*; do
        if [ -e "$stale" ] || [ -L "$stale" ]; then
            rm -rf "$stale" || return 1
            removed=true
        fi
    done
    for tree in .quibor_app.1 .quibor_app.2; do
        if [ "$tree" != "$current" ] && { [ -e "$dir/$tree" ] || [ -L "$dir/$tree" ]; }; then
            remove_tree "$dir/$tree" || return 1
            removed=true
        fi
    done
    if $removed; then sync_dir; fi
    return 0
}

# Flushes the install file system (all of them where sync -f is unknown).
sync_dir() { sync -f "$dir" 2>/dev/null || sync; }

# True when FILE can be replaced by nobody but its owner, the user running this.
owned_safely() {
    set -- $(ls -ldn -- "$1" 2>/dev/null) || return 1
    [ "$3" = "$uid" ] || return 1
    case $1 in
        ?????w* | ????????w*) return 1 ;;
    esac
}

# A folder in which nobody else can rename or remove the package file.
folder_safe() {
    set -- $(ls -ldn -- "$1" 2>/dev/null) || return 1
    [ "$3" = "$uid" ] || [ "$3" = 0 ] || return 1
    case $1 in
        ?????????[tT]*) return 0 ;;
        ?????w* | ????????w*) return 1 ;;
    esac
}

# Runs each maintainer script of kind $2 (prerm, postinst) of tree $1, in
# name order, with the remaining arguments; stops at the first that fails.
run_hooks() {
    hook_tree=$1 kind=$2
    shift 2
    for hook in "$hook_tree"/opkg/info/*."$kind"; do
        [ -f "$hook" ] || continue
        say "running ${hook#"$dir"/} $*"
        (cd / && PKG_ROOT=/ "$hook" "$@") || { warn "${hook#"$dir"/} $* failed"; return 1; }
    done
    return 0
}

# The Version: of the package control file in tree $1, if there is one.
tree_version() {
    for control in "$1"/opkg/info/*.control; do
        [ -f "$control" ] || continue
        while IFS= read -r line; do
            case $line in
                Version:*)
                    line=${line#Version:}
                    printf '%s\n' "${line#"${line%%[! ]*}"}"
                    return 0
                    ;;
            esac
        done <"$control"
    done
    return 0
}

# Renames a new link to tree $1 over quibor_app.
switch_to() {
    if [ -e "$next_link" ] || [ -L "$next_link" ]; then rm -f "$next_link" || return 1; fi
    ln -s "$1" "$next_link" && mv -f -T "$next_link" "$target"
}

# After a failure past the switch: quibor_app back to the previous tree, and
# the previous tree's own postinst to start it again.
switch_back() {
    stopped=""
    if [ -z "$previous" ]; then
        warn "there is no previous tree to switch back to; $target stays the new tree"
        return 1
    fi
    if ! switch_to "$previous" || ! sync_dir; then
        warn "could not switch $target back to the previous tree"
        return 1
    fi
    say "switched $target back to the previous tree"
    if $run_hooks; then
        run_hooks "$target" postinst abort-upgrade ${new_version:+"$new_version"} ||
            warn "the previous tree is installed, but its postinst failed to start it again"
    fi
    return 0
}

run_hooks=true
[ "$1" = "-n" ] && run_hooks=false

case $FW_SHA256SUM in
    *[!0-9a-fA-F]*) fail "the package carries no valid payload digest (FW_SHA256SUM)" ;;
esac
[ ${#FW_SHA256SUM} -eq 64 ] || fail "the package carries no valid payload digest (FW_SHA256SUM)"
expected=$FW_SHA256SUM
case $expected in
    *[A-F]*) expected=$(printf '%s' "$expected" | tr 'A-F' 'a-f') ;;
esac

package=$FWQBX_ELFILE
[ -n "$package" ] && [ -f "$package" ] && [ -x "$package" ] ||
    fail "the package executable is unknown (FWQBX_ELFILE)"
uid=$(id -u)
owned_safely "$package" ||
    fail "refusing $package: it must belong to user $uid and be writable by nobody else"
case $package in
    */*) package_folder=${package%/*}; package_folder=${package_folder:-/} ;;
    *) package_folder=. ;;
esac
# The folder and each one above it: who may rename a folder on the way may
# put another package file at the same path.
folder=$package_folder
while :; do
    folder_safe "$folder" || fail "refusing $package: other users can replace files in $folder"
    case $folder in
        / | .) break ;;
        */*) folder=${folder%/*}; folder=${folder:-/} ;;
        *) folder=. ;;
    esac
done

[ -d "$dir" ] || mkdir -p "$dir" || fail "cannot create $dir"
recover || fail "cannot remove what an earlier upgrade left in $dir"

# Step 3: one run of the package, unpacked and hashed as it streams. Each
# stage leaves its status behind, since a pipeline reports only the last.
say "unpacking and verifying the payload"
mkdir "$staging" "$staging/unpack" || fail "cannot create $staging"
work=$staging
mkfifo "$work/stream" || fail "cannot create the digest's pipe in $staging"
# The hash reader starts in tee's own stage: a signal to the whole upgrade
# then ends both or neither, and never leaves one waiting for the other to
# open the FIFO. A reader whose tee never opened the FIFO would wait for
# ever, so it is killed (by KILL: TERM may be ignored, inherited).
{ FWQBX_DUMPOUT=STDOUT "$package"; echo $? >"$work/dump"; } |
    {
        sha256sum <"$work/stream" >"$work/sum" &
        hash_reader=$!
        tee "$work/stream"
        tee_status=$?
        echo $tee_status >"$work/tee"
        [ $tee_status = 0 ] || kill -9 $hash_reader 2>/dev/null
        wait $hash_reader
        echo $? >"$work/hash"
    } |
    { xz -dc; echo $? >"$work/xz"; } |
    { tar -xf - -C "$staging/unpack"; echo $? >"$work/tar"; }
# Every stage's status is told: when one stage fails, the ones before it
# fail too, on a broken pipe (141, or 1 from the package, which ignores
# SIGPIPE), and the ones after it on a cut stream. A status that could not be
# written ("?") is a full file system, most likely.
statuses="" failed=false unknown=false
for stage in dump tee xz tar; do
    got=""
    [ -f "$work/$stage" ] && read -r got <"$work/$stage"
    [ "$got" = 0 ] || failed=true
    [ -n "$got" ] || unknown=true
    statuses="$statuses${statuses:+, }$stage ${got:-?}"
done
if $unknown; then
    fail "unpacking the payload failed, and not every exit status could be written (is $dir full?): $statuses; $target is unchanged"
fi
$failed && fail "unpacking the payload failed (exit statuses: $statuses); $target is unchanged"
hash_status=""
[ -f "$work/hash" ] && read -r hash_status <"$work/hash"
[ "$hash_status" = 0 ] || fail "hashing the payload failed; $target is unchanged"
read -r sum rest <"$work/sum" || fail "hashing the payload failed; $target is unchanged"
[ "$sum" = "$expected" ] || fail "payload digest mismatch: got $sum, expected $expected; $target is unchanged"
[ -d "$staging/unpack/quibor_app" ] && [ ! -L "$staging/unpack/quibor_app" ] ||
    fail "the payload holds no quibor_app/; $target is unchanged"
say "payload verified ($sum)"

# Step 4: the new tree takes the free name, and reaches the disk before the switch.
previous=$current
if [ "$previous" = .quibor_app.1 ]; then new_tree=.quibor_app.2; else new_tree=.quibor_app.1; fi
mv -T "$staging/unpack/quibor_app" "$dir/$new_tree" || fail "cannot move the new tree into $dir"
rm -rf "$staging"
if $run_hooks; then new_version=$(tree_version "$dir/$new_tree"); fi
sync_dir || fail "cannot flush the new tree to disk; $target is unchanged"

# Step 5, first half: the installed tree stops its service. Any failure
# from here to the switch starts it again (fail, start_again).
if $run_hooks && [ -d "$target" ]; then
    stopped=1
    run_hooks "$target" prerm upgrade ${new_version:+"$new_version"} ||
        fail "not switched: $target stays the previous tree"
fi

if [ -d "$target" ] && [ ! -L "$target" ]; then
    # One-time migration of a plain folder: it becomes the fallback tree.
    # quibor_app is missing from here to the switch; the next run repairs that.
    previous=.quibor_app.2
    rm -f "$next_link" && ln -s "$new_tree" "$next_link" || fail "cannot create $next_link"
    sync_dir || fail "cannot flush $next_link to disk; $target is unchanged"
    if ! mv -T "$target" "$dir/$previous"; then
        fail "cannot move the previous folder $target aside; it stays installed"
    fi
    if ! mv -f -T "$next_link" "$target"; then
        if mv -T "$dir/$previous" "$target"; then
            fail "cannot switch $target to the new tree; the previous folder is back in place"
        fi
        warn "cannot switch $target, nor put the previous folder back; the next run completes the switch"
        exit 1
    fi
    stopped=""
elif [ -e "$target" ] && [ -z "$previous" ]; then
    # A link to a tree this script did not make: left in place as the fallback.
    previous=$(readlink "$target")
    switch_to "$new_tree" || fail "cannot switch $target to the new tree; it stays the previous tree"
    stopped=""
else
    switch_to "$new_tree" || fail "cannot switch $target to the new tree; it stays the previous tree"
    stopped=""
fi
if ! sync_dir; then
    warn "cannot flush the switch to disk"
    switch_back
    fail "not installed"
fi
say "switched $target to the new tree"

# Step 5, second half: the new tree starts its service.
if $run_hooks; then
    if ! run_hooks "$target" postinst configure; then
        if switch_back; then
            fail "not installed: the new tree's postinst failed, $target is the previous tree again"
        fi
        new_tree=""  # installed after all: tidy must keep it
        fail "the new tree's postinst failed, and $target stays the new tree"
    fi
else
    say "-n: no maintainer scripts run"
fi

if [ -n "$previous" ]; then
    say "installed $target; the previous tree stays as the fallback until the next upgrade"
else
    say "installed $target"
fi
exit 0
