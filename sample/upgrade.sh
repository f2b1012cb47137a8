# Sample upgrade script for quibor packages: the reference for writing one.
#
# The package runs this file with /bin/sh as
#     /bin/sh /tmp/quibor_upgrade.sh [-n] /dev/NULL
# with FW_SHA256SUM (the SHA-256 of the payload stream) and FWQBX_ELFILE (the
# package executable) in the environment. Starting "$FWQBX_ELFILE" with
# FWQBX_DUMPOUT=STDOUT writes the payload (.xz of a tar of quibor_app/) to
# standard output. The exit status of this script is the package's: after
# status 0 the package records the build as installed, so 0 means installed
# and committed.
#
# Layout in $QUIBOR_INSTALL_DIR (default /opt; at most 64 bytes, which the
# payload's member names of at most 4,000 bytes assume: the deepest path this
# script makes, DIR/.quibor_app.staging/next/.quibor_app.N/ and a member name
# less quibor_app/, is then 4,093 bytes, within PATH_MAX with its NUL; BusyBox
# tar and rm work with whole paths):
#     quibor_app         a symbolic link, relative, to the installed tree
#     .quibor_app.1      the trees; the one quibor_app does not point to is
#     .quibor_app.2      the fallback, kept until the next upgrade removes it
# and, only while an upgrade runs or after it was interrupted:
#     .quibor_app.lock     the lock: a link naming the run that holds it
#     .quibor_app.pending  an upgrade that is not committed: the previous tree
#     .quibor_app.staging  the payload being unpacked, and the digest's work files
#     .quibor_app.link     a folder holding the next quibor_app link
#     .quibor_app.trash    a folder holding a tree being removed
# quibor_app is switched by renaming a new link over it (rename(2) is atomic),
# so at every instant it resolves to one complete tree, the old or the new.
# The new link is made as quibor_app in the private .quibor_app.link folder
# and moved into the install folder (`mv -f .quibor_app.link/quibor_app DIR`):
# mv into a folder renames the entry to DIR/quibor_app, which replaces the old
# link in one step with every mv there is (BusyBox 1.30 has no mv -T, and its
# ln -sfn removes the old link before it makes the new one). A tree is moved
# into the install folder the same way: a rename never lands inside an
# existing folder. A plain quibor_app folder (from an earlier script) becomes
# the fallback tree at the first switch; only that one-time migration has a
# moment without quibor_app.
#
# What a run does:
#   1. refuses a package file that another user could replace, and an
#      install folder that another user could write in or rename (also by
#      renaming a folder above it); creates a missing one 0755;
#   2. takes the lock: one upgrade at a time. A second run waits for the first
#      to end, at most QUIBOR_LOCK_WAIT seconds (default 300), then gives up
#      with status 75 and changes nothing. The lock names the holding shell
#      (PID, start time, boot): it dies with that shell, even by SIGKILL;
#   3. rolls back an upgrade that was not committed (killed before its end:
#      .quibor_app.pending), completes or rolls back what an interrupted
#      earlier script left, then removes the staging, link, trash and fallback;
#   4. unpacks the payload into staging while hashing the same bytes, from one
#      run of the package, and compares the digest with FW_SHA256SUM;
#   5. syncs, names the staged tree, writes .quibor_app.pending (naming the
#      previous tree), switches quibor_app to the new tree, syncs again;
#   6. runs the opkg maintainer scripts in opkg's order around the switch: the
#      installed tree's opkg/info/*.prerm before it, the new tree's
#      opkg/info/*.postinst after it; if one fails, switches back. Any other
#      failure after the prerm starts the installed tree again (postinst
#      abort-upgrade), and a HUP, INT or TERM after the switch switches back;
#   7. commits: removes .quibor_app.pending, syncs, exits 0.
# -n installs just the same but runs no maintainer scripts (no restarts). To
# check a package without installing it:
#     FWQBX_DUMPOUT=STDOUT ./package >payload.xz && xz -t payload.xz
# Any failure leaves the previous tree installed and exits non-zero. A KILL
# of this shell can't be trapped: it ends the run with status 1 wherever it
# was, possibly with the new tree switched in; the next run (of any package
# with this script) rolls that back first, running the previous tree's
# postinst abort-upgrade, and says so.
#
# Everything this script creates is private to the user running it (umask
# 022; staging 0700, its FIFO 0600). Runs on BusyBox sh with BusyBox tar, xz,
# sha256sum and mv (1.30 on), and on dash with the GNU tools; needs /proc.

umask 022

# Where quibor_app is installed: $QUIBOR_INSTALL_DIR/quibor_app.
QUIBOR_INSTALL_DIR=${QUIBOR_INSTALL_DIR:-/opt}
# How long a second upgrade waits for the one that holds the lock, in seconds.
QUIBOR_LOCK_WAIT=${QUIBOR_LOCK_WAIT:-300}

dir=$QUIBOR_INSTALL_DIR
target=$dir/quibor_app
staging=$dir/.quibor_app.staging
link_dir=$dir/.quibor_app.link
trash=$dir/.quibor_app.trash
lock=$dir/.quibor_app.lock
pending=$dir/.quibor_app.pending

say() { printf 'quibor-upgrade: %s\n' "$*"; }
warn() { printf 'quibor-upgrade: error: %s\n' "$*" >&2; }
# Every end goes through here: the lock goes with it (the state on disk is
# settled by then, or left for the next run to settle).
leave() {
    if [ -n "$locked" ]; then rm -f "$lock"; fi
    exit "$1"
}
fail() {
    warn "$*"
    start_again
    tidy
    leave 1
}

# A signal: back to the previous tree if the switch was made (the package,
# likely ended by the same signal, then keeps the record of the previous
# build), and the previous tree started again. A second signal does not cut
# this short. Before the lock is taken nothing here is ours to touch.
interrupted() {
    [ -n "$interrupted" ] && return 0
    interrupted=1
    warn "interrupted"
    [ -n "$locked" ] || leave 1
    if [ -n "$moved" ]; then switch_back; fi
    start_again
    tidy
    leave 1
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

# Removes a tree by first moving it into the trash folder, so that a
# part-removed tree never carries a tree's name.
remove_tree() {
    [ -e "$1" ] || [ -L "$1" ] || return 0
    rm -rf "$trash" && mkdir -m 700 "$trash" && mv -f "$1" "$trash" && rm -rf "$trash"
}

# Removes what a run leaves only while it works: staging, link, trash, and a
# tree that quibor_app does not point to unless it is the fallback to keep.
# The pending mark goes once quibor_app is the previous tree again (moved is
# clear); otherwise it stays, and the next run rolls the switch back.
tidy() {
    [ -n "$locked" ] || return 0
    rm -rf "$staging" "$trash" "$link_dir"
    if [ -n "$new_tree" ] && [ "$(current_tree)" != "$new_tree" ]; then
        remove_tree "$dir/$new_tree"
    fi
    if [ -n "$marked" ] && [ -z "$moved" ]; then
        rm -f "$pending" && sync_dir
    fi
    return 0
}
new_tree="" new_version="" stopped="" interrupted="" locked="" marked="" moved="" previous=""
trap interrupted HUP INT TERM

# Flushes the install file system (all of them where sync -f is unknown).
sync_dir() { sync -f "$dir" 2>/dev/null || sync; }

# Makes quibor_app a link with the text $1 (relative to the install folder),
# in one rename: the link is made as quibor_app in a private folder and moved
# into the install folder. Something already at .quibor_app.link fails it.
switch_to() {
    mkdir -m 700 "$link_dir" && ln -s "$1" "$link_dir/quibor_app" && mv -f "$link_dir/quibor_app" "$dir" &&
        rmdir "$link_dir"
}

# ---- the lock ------------------------------------------------------------------
# flock is missing from BusyBox as Debian builds it (1.30.1, 1.35), and a lock
# of two kinds would not exclude a run that chose the other kind, so there is
# one kind everywhere: $lock is a symbolic link (made in one step, with its
# text) naming its holder as PID.STARTTIME.BOOT. The holder is alive while a
# process of that PID started at that time in this boot runs; the PID alone
# could be reused. A dead holder's lock is removed by one waiter only: the
# one that makes the claim link $lock.HOLDER (a holder is never named twice,
# so a claim can't be taken for a later lock); it removes $lock only if that
# still names the dead holder. A dead claimant's claim is broken the same way.

# This shell's name in the lock. Read by a child: qemu-user shows an emulated
# process a made-up /proc/self/stat, the others its real one.
identify() {
    boot="" me=""
    { read -r boot </proc/sys/kernel/random/boot_id; } 2>/dev/null
    boot=${boot%%-*}
    stat=$(cat "/proc/$$/stat" 2>/dev/null)
    [ -n "$boot" ] && [ -n "$stat" ] || return 1
    set -- ${stat##*") "}
    [ -n "${20}" ] || return 1
    me=$$.${20}.$boot
}

# Whether the process that the lock name $1 names still runs (a zombie has ended).
alive() {
    case $1 in
        *.*.*) ;;
        *) return 1 ;;
    esac
    a_pid=${1%%.*} a_rest=${1#*.}
    a_start=${a_rest%%.*} a_boot=${a_rest#*.}
    case $a_pid in '' | *[!0-9]*) return 1 ;; esac
    [ "$a_boot" = "$boot" ] && [ "$a_pid" != "$$" ] || return 1
    a_stat=""
    { read -r a_stat <"/proc/$a_pid/stat"; } 2>/dev/null || return 1
    set -- ${a_stat##*") "}
    case $1 in Z | X | x) return 1 ;; esac
    [ "${20}" = "$a_start" ]
}

# Removes the link $1 if it still names the dead holder $2, as the only
# waiter doing so ($3: how deep in claims of dead claimants).
break_lock() {
    if ln -s "$me" "$1.$2" 2>/dev/null; then
        [ "$(readlink "$1" 2>/dev/null)" = "$2" ] && rm -f "$1"
        rm -f "$1.$2"
        return 0
    fi
    claimant=$(readlink "$1.$2" 2>/dev/null) || return 0
    if alive "$claimant"; then
        sleep 1
    elif [ "$3" -lt 3 ]; then
        break_lock "$1.$2" "$claimant" $(($3 + 1))
    fi
}

take_lock() {
    identify || fail "cannot tell which processes run (is /proc mounted?): no lock can be taken in $dir"
    waited=0 waiting="" vanished=0
    while :; do
        if error=$(ln -s "$me" "$lock" 2>&1); then
            locked=1
            return 0
        fi
        if ! holder=$(readlink "$lock" 2>/dev/null); then
            if [ -e "$lock" ] || [ -L "$lock" ]; then
                fail "cannot take the lock: $lock is no link made by this script; nothing was changed"
            fi
            # Released meanwhile, or it can't be made at all (a full file system).
            vanished=$((vanished + 1))
            [ "$vanished" -lt 100 ] || fail "cannot create the lock $lock: $error; nothing was changed"
            continue
        fi
        if ! alive "$holder"; then
            break_lock "$lock" "$holder" 0
            continue
        fi
        if [ "$waited" -ge "$QUIBOR_LOCK_WAIT" ]; then
            warn "another upgrade (PID ${holder%%.*}) is still running in $dir after ${waited}s (QUIBOR_LOCK_WAIT); nothing was changed"
            leave 75
        fi
        if [ -z "$waiting" ]; then
            say "waiting for the upgrade of PID ${holder%%.*} in $dir to end (at most ${QUIBOR_LOCK_WAIT}s)"
            waiting=1
        fi
        sleep 1
        waited=$((waited + 1))
    done
}

# ---- recovery, under the lock ----------------------------------------------------

# An upgrade that was ended (KILL, power cut) between its pending mark and its
# commit: quibor_app back to the tree the mark names (none for a first
# install), and that tree's postinst abort-upgrade if the run had stopped it.
roll_back_pending() {
    [ -e "$pending" ] || [ -L "$pending" ] || return 0
    p_previous="" p_new="" p_version="" p_hooks=""
    { read -r p_previous; read -r p_new; read -r p_version; read -r p_hooks; } <"$pending"
    if [ -z "$p_previous" ]; then
        if [ -L "$target" ]; then
            rm -f "$target" || return 1
            say "removed $target: the first install by an interrupted upgrade was not committed"
        fi
    elif [ -d "$target" ] && [ ! -L "$target" ]; then
        : # the plain folder it was to migrate is still in place
    elif [ -L "$target" ] && [ "$(readlink "$target")" = "$p_previous" ]; then
        say "an interrupted upgrade was not committed; $target is still the previous tree"
    else
        case $p_previous in
            /*) p_path=$p_previous ;;
            *) p_path=$dir/$p_previous ;;
        esac
        if [ -d "$p_path" ]; then
            rm -rf "$link_dir"
            switch_to "$p_previous" && sync_dir || return 1
            say "rolled $target back to the previous tree: the interrupted upgrade was not committed"
        else
            warn "an interrupted upgrade was not committed, but its previous tree $p_previous is gone; $target stays"
        fi
    fi
    if [ "$p_hooks" = true ] && [ -d "$target" ]; then
        run_hooks "$target" postinst abort-upgrade ${p_version:+"$p_version"} ||
            warn "the previous tree's postinst failed to start it again"
    fi
    rm -f "$pending" && sync_dir
}

# Puts quibor_app back when an interrupted earlier script left none: the link
# it had ready as .quibor_app.link (a tree is linked only once it is complete
# and synced), a tree it had moved aside, or a tree of ours.
recover_missing_target() {
    [ -e "$target" ] && return 0
    if [ -L "$link_dir" ] && [ -d "$link_dir" ]; then
        ready=$(readlink "$link_dir") && rm -f "$link_dir" && switch_to "$ready" &&
            say "completed the switch of an interrupted upgrade" && return 0
    fi
    for aside in "$dir"/.quibor_app.old.*; do
        if [ -d "$aside" ] && [ ! -L "$aside" ]; then
            rm -f "$target"
            mv -f "$aside" "$target" && say "restored the tree of an interrupted upgrade" && return 0
        fi
    done
    for tree in .quibor_app.1 .quibor_app.2; do
        if [ -d "$dir/$tree" ] && [ ! -L "$dir/$tree" ]; then
            rm -rf "$link_dir"
            switch_to "$tree" && say "linked the tree of an interrupted upgrade" && return 0
        fi
    done
    [ -L "$target" ] && warn "$target points nowhere and there is no tree to restore"
    return 0
}

# Step 3: whatever an earlier run left, whatever its PID. Sets current.
# Starts no command where there is nothing to do: an upgrade's time counts.
recover() {
    roll_back_pending || return 1
    recover_missing_target
    current=$(current_tree)
    removed=false
    for stale in "$staging" "$trash" "$link_dir" "$lock".* \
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

# ---- who else could change what this script trusts -------------------------------

# Prints why another user could replace FILE (or nothing): it must belong to
# the user running this and be writable by nobody else.
file_unsafe() {
    set -- $(ls -ldn -- "$1" 2>/dev/null) || { echo "it can't be read"; return; }
    [ "$3" = "$uid" ] || { echo "it belongs to user $3"; return; }
    case $1 in
        ?????w* | ????????w*) echo "its mode is $1" ;;
    esac
}

# Prints why another user could rename or remove the entries of FOLDER (or
# nothing): it must belong to root or the user running this and be writable by
# nobody else, unless sticky ($2 = sticky). A link's own mode means nothing:
# the folder that holds it and the folders it leads to are checked.
#
# In a user namespace (a sandbox, a container) an owner that is not mapped
# into it shows as the overflow user (/proc/sys/kernel/overflowuid, 65534):
# that is what / and root's folders look like in every unprivileged sandbox.
# Nobody inside can act as such an owner, so the folder is taken as root's:
# accepted when nobody else may write in it. Outside a namespace every user
# is mapped, and 65534 is a user like any other.
folder_unsafe() {
    [ -L "$1" ] && return 0
    allow=$2
    set -- $(ls -ldn -- "$1" 2>/dev/null) || { echo "it can't be read"; return; }
    owner=$3
    if [ "$3" != "$uid" ] && [ "$3" != 0 ]; then
        outside=no
        if [ "$3" = "$(cat /proc/sys/kernel/overflowuid 2>/dev/null)" ] && [ -r /proc/self/uid_map ]; then
            outside=yes
            while read -r map_first map_host map_count; do
                [ "$3" -ge "$map_first" ] && [ "$3" -lt $((map_first + map_count)) ] && outside=no
            done </proc/self/uid_map
        fi
        [ "$outside" = yes ] || { echo "it belongs to user $3, who is neither root nor user $uid (mode $1)"; return; }
        owner="$3, a user outside this user namespace"
    fi
    case $allow:$1 in
        sticky:?????????[tT]*) ;;
        *:?????w* | *:????????w*) echo "it is writable by others (mode $1, owner $owner)" ;;
    esac
}

# The folder $1 and each one above it, as given and as the links resolve:
# who may rename a folder on the way may put another one at the same path.
# $2 = sticky lets $1 itself be a sticky folder writable by others. Prints the
# first problem as "FOLDER: WHY".
path_unsafe() {
    for walk in "$1" "$(cd -P -- "$1" 2>/dev/null && pwd -P)"; do
        [ -n "$walk" ] || continue
        rule=$2
        while :; do
            why=$(folder_unsafe "$walk" "$rule")
            [ -z "$why" ] || { echo "$walk: $why"; return; }
            rule=sticky
            case $walk in
                / | .) break ;;
                */*) walk=${walk%/*}; walk=${walk:-/} ;;
                *) walk=. ;;
            esac
        done
    done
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

# After a failure past the switch: quibor_app back to the previous tree (or
# gone, after a first install), and the previous tree's own postinst to start
# it again.
switch_back() {
    stopped=""
    rm -rf "$link_dir"
    if [ -z "$previous" ]; then
        rm -f "$target" && sync_dir || { warn "could not remove $target"; return 1; }
        moved=""
        say "removed $target: there is no previous tree to switch back to"
        return 0
    fi
    if ! switch_to "$previous" || ! sync_dir; then
        warn "could not switch $target back to the previous tree; the next run does"
        return 1
    fi
    moved=""
    say "switched $target back to the previous tree"
    if $run_hooks; then
        run_hooks "$target" postinst abort-upgrade ${new_version:+"$new_version"} ||
            warn "the previous tree is installed, but its postinst failed to start it again"
    fi
    return 0
}

run_hooks=true
[ "$1" = "-n" ] && run_hooks=false

case $QUIBOR_LOCK_WAIT in
    '' | *[!0-9]*) fail "QUIBOR_LOCK_WAIT must be a number of seconds, not '$QUIBOR_LOCK_WAIT'" ;;
esac
case $FW_SHA256SUM in
    *[!0-9a-fA-F]*) fail "the package carries no valid payload digest (FW_SHA256SUM)" ;;
esac
[ ${#FW_SHA256SUM} -eq 64 ] || fail "the package carries no valid payload digest (FW_SHA256SUM)"
expected=$FW_SHA256SUM
case $expected in
    *[A-F]*) expected=$(printf '%s' "$expected" | tr 'A-F' 'a-f') ;;
esac

# Step 1: the package is started again for its payload, and the install
# folder gets trees that root runs: nobody else may swap either.
package=$FWQBX_ELFILE
[ -n "$package" ] && [ -f "$package" ] && [ -x "$package" ] ||
    fail "the package executable is unknown (FWQBX_ELFILE)"
uid=$(id -u)
why=$(file_unsafe "$package")
[ -z "$why" ] || fail "refusing $package: it must belong to user $uid and be writable by nobody else, but $why"
case $package in
    */*) package_folder=${package%/*}; package_folder=${package_folder:-/} ;;
    *) package_folder=. ;;
esac
why=$(path_unsafe "$package_folder" sticky)
[ -z "$why" ] || fail "refusing $package: another user could replace it by changing a folder on its path, $why"

if [ ! -d "$dir" ]; then
    exists=$dir
    while [ ! -e "$exists" ]; do
        case $exists in
            */*) exists=${exists%/*}; exists=${exists:-/} ;;
            *) exists=. ;;
        esac
    done
    why=$(path_unsafe "$exists" sticky)
    [ -z "$why" ] || fail "refusing to create the install folder $dir: another user could change a folder above it, $why"
    mkdir -p "$dir" || fail "cannot create $dir"
fi
why=$(path_unsafe "$dir")
[ -z "$why" ] || fail "refusing the install folder $dir: other users could change what is installed, $why"

# Steps 2 and 3.
take_lock
recover || fail "cannot remove what an earlier upgrade left in $dir"

# Step 4: one run of the package, unpacked and hashed as it streams. Each
# stage leaves its status behind, since a pipeline reports only the last.
say "unpacking and verifying the payload"
mkdir -m 700 "$staging" && mkdir -m 700 "$staging/unpack" "$staging/next" || fail "cannot create $staging"
work=$staging
mkfifo -m 600 "$work/stream" || fail "cannot create the digest's pipe in $staging"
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

# Step 5: the new tree takes the free name, and reaches the disk before the
# switch, as does the mark that names the tree to go back to.
if [ -d "$target" ] && [ ! -L "$target" ]; then
    previous=.quibor_app.2  # the plain folder, once it is moved aside
elif [ -n "$current" ]; then
    previous=$current
elif [ -L "$target" ]; then
    # A link to a tree this script did not make: left in place as the fallback.
    previous=$(readlink "$target") || fail "cannot read $target"
fi
if [ "$current" = .quibor_app.1 ]; then new_tree=.quibor_app.2; else new_tree=.quibor_app.1; fi
mv -f "$staging/unpack/quibor_app" "$staging/next/$new_tree" && mv -f "$staging/next/$new_tree" "$dir" ||
    fail "cannot move the new tree into $dir"
if $run_hooks; then new_version=$(tree_version "$dir/$new_tree"); fi
printf '%s\n' "$previous" "$new_tree" "$new_version" "$run_hooks" >"$staging/.quibor_app.pending" ||
    fail "cannot write the pending mark in $staging; $target is unchanged"
sync_dir || fail "cannot flush the new tree to disk; $target is unchanged"
marked=1
mv -f "$staging/.quibor_app.pending" "$dir" || fail "cannot write $pending; $target is unchanged"
rm -rf "$staging"
sync_dir || fail "cannot flush $pending to disk; $target is unchanged"

# Step 6, first half: the installed tree stops its service. Any failure
# from here to the switch starts it again (fail, start_again).
if $run_hooks && [ -d "$target" ]; then
    stopped=1
    run_hooks "$target" prerm upgrade ${new_version:+"$new_version"} ||
        fail "not switched: $target stays the previous tree"
fi

if [ -d "$target" ] && [ ! -L "$target" ]; then
    # One-time migration of a plain folder: it becomes the fallback tree.
    # quibor_app is missing from the move aside to the switch; the next run
    # rolls that back.
    mkdir -m 700 "$link_dir" && ln -s "$new_tree" "$link_dir/quibor_app" || fail "cannot create $link_dir"
    sync_dir || fail "cannot flush $link_dir to disk; $target is unchanged"
    if [ -e "$dir/$previous" ] || [ -L "$dir/$previous" ] || ! mv -f "$target" "$dir/$previous"; then
        fail "cannot move the previous folder $target aside; it stays installed"
    fi
    moved=1
    if ! mv -f "$link_dir/quibor_app" "$dir"; then
        if mv -f "$dir/$previous" "$target"; then
            moved=""
            fail "cannot switch $target to the new tree; the previous folder is back in place"
        fi
        warn "cannot switch $target, nor put the previous folder back; the next run puts it back"
        leave 1
    fi
    rmdir "$link_dir"
else
    switch_to "$new_tree" || fail "cannot switch $target to the new tree; it stays the previous tree"
fi
moved=1 stopped=""
if ! sync_dir; then
    warn "cannot flush the switch to disk"
    switch_back
    fail "not installed"
fi
say "switched $target to the new tree"

# Step 6, second half: the new tree starts its service.
if $run_hooks; then
    if ! run_hooks "$target" postinst configure; then
        if switch_back; then
            fail "not installed: the new tree's postinst failed, $target is the previous tree again"
        fi
        fail "the new tree's postinst failed, and $target stays the new tree until the next run switches back"
    fi
else
    say "-n: no maintainer scripts run"
fi

# Step 7: the commit. Until the mark is gone from the disk, the next run
# would roll this upgrade back.
if ! { rm -f "$pending" && sync_dir; }; then
    warn "cannot flush the commit to disk"
    switch_back
    fail "not installed"
fi
if [ -n "$previous" ]; then
    say "installed $target; the previous tree stays as the fallback until the next upgrade"
else
    say "installed $target"
fi
leave 0
