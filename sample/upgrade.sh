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
#      earlier script left, removes the staging, link and trash, and moves
#      the fallback tree into the trash;
#   4. the gate: refuses (status 65) a package for another product than the
#      installed tree's, or of an older build_date, unless QUIBOR_ALLOW_*;
#      unpacks the payload into staging while hashing the same bytes, from one
#      run of the package, and compares the digest with FW_SHA256SUM; the
#      trash goes meanwhile when the install file system has at least as
#      much free as it uses (blocks and inodes, stat -f), else before it;
#   5. keeps the conffiles changed on this gateway (the package's version
#      beside them as NAME.quibor-new), stores the build information and the
#      conffiles' SHA-256 in the new tree, syncs, names the staged tree,
#      writes .quibor_app.pending (naming the previous tree), switches
#      quibor_app to the new tree, syncs again;
#   6. runs the opkg maintainer scripts in opkg's order around the switch: the
#      installed tree's opkg/info/*.prerm before it, the new tree's
#      opkg/info/*.postinst after it, then its opkg/info/*.check; if one
#      fails, switches back (after a failed check, once the new tree's prerm
#      stopped it). Each runs for at most QUIBOR_HOOK_TIMEOUT seconds (the
#      check QUIBOR_CHECK_TIMEOUT), then it and its children are ended. Any
#      other failure after the prerm starts the installed tree again (postinst
#      abort-upgrade), and a HUP, INT or TERM after the switch switches back;
#   7. commits: removes .quibor_app.pending, syncs, exits 0.
# -n installs just the same but runs no maintainer scripts (no restarts). To
# check a package without installing it:
#     FWQBX_DUMPOUT=STDOUT ./package >payload.xz && xz -t payload.xz
# Standard output carries "quibor-progress: STEP" as each step begins and one
# "quibor-result: ok|refused|rolled-back|failed [REASON]" at the end, for
# device agents (the README's script contract lists them).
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
# How long each maintainer script, and the new tree's check, may run, in
# seconds; 0: no limit.
QUIBOR_HOOK_TIMEOUT=${QUIBOR_HOOK_TIMEOUT:-300}
QUIBOR_CHECK_TIMEOUT=${QUIBOR_CHECK_TIMEOUT:-120}
# 1 lets the gate pass a package for another product, or an older build.
QUIBOR_ALLOW_PRODUCT_CHANGE=${QUIBOR_ALLOW_PRODUCT_CHANGE:-0}
QUIBOR_ALLOW_DOWNGRADE=${QUIBOR_ALLOW_DOWNGRADE:-0}

dir=$QUIBOR_INSTALL_DIR
target=$dir/quibor_app
staging=$dir/.quibor_app.staging
link_dir=$dir/.quibor_app.link
trash=$dir/.quibor_app.trash
lock=$dir/.quibor_app.lock
pending=$dir/.quibor_app.pending
# What each tree records of itself: the build it came from ("$FWQBX_ELFILE"
# -i), and the SHA-256 of each conffile as its package installed it.
build_record=opkg/info/quibor-build-info.txt
conffile_record=opkg/info/quibor-conffiles.sha256

say() { printf 'quibor-upgrade: %s\n' "$*"; }
warn() { printf 'quibor-upgrade: error: %s\n' "$*" >&2; }
# The lines for device agents. A failure's reason is the step it came in,
# unless the failure names one of its own (reason).
progress() {
    step=$1
    printf 'quibor-progress: %s\n' "$1"
}
result() { printf 'quibor-result: %s\n' "$*"; }
# How a run that did not install ended: the previous tree never left
# (failed), the previous tree back after this run stopped it or switched
# away from it (rolled-back), or quibor_app left on the new tree for the next
# run to switch back (failed switch-back).
ended() {
    if [ -n "$moved" ]; then
        result failed switch-back
    elif [ -n "$touched" ]; then
        result rolled-back "$1"
    else
        result failed "$1"
    fi
}
# Every end goes through here: the lock goes with it (the state on disk is
# settled by then, or left for the next run to settle).
leave() {
    if [ -n "$locked" ]; then rm -f "$lock"; fi
    exit "$1"
}
fail() {
    warn "$*"
    failed_at=${reason:-$step}
    start_again
    tidy
    ended "$failed_at"
    leave 1
}
# Ends a run that changed nothing of the installation, with status $1 and
# the reason $2.
refuse() {
    status=$1 why=$2
    shift 2
    warn "$*"
    tidy
    result refused "$why"
    leave "$status"
}

# A signal: back to the previous tree if the switch was made (the package,
# likely ended by the same signal, then keeps the record of the previous
# build), and the previous tree started again. A second signal does not cut
# this short. Before the lock is taken nothing here is ours to touch.
interrupted() {
    [ -n "$interrupted" ] && return 0
    interrupted=1
    warn "interrupted"
    # A signal is handled once the hook has ended: its watchdog may be left.
    stop_watchdog
    if [ -z "$locked" ]; then
        result failed interrupted
        leave 1
    fi
    if [ -n "$moved" ]; then switch_back; fi
    start_again
    tidy
    ended interrupted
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

# Stops the new tree quibor_app points to (its prerm) before the previous
# tree $1 starts again: prerm upgrade with that tree's version $2, or prerm
# remove when there is none (a first install).
stop_new_tree() {
    if [ -n "$1" ]; then
        run_hooks "$target" prerm upgrade ${2:+"$2"}
    else
        run_hooks "$target" prerm remove
    fi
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
    trash_cleared
    rm -rf "$staging" "$trash" "$link_dir"
    if [ -n "$new_tree" ] && [ "$(current_tree)" != "$new_tree" ]; then
        remove_tree "$dir/$new_tree"
    fi
    if [ -n "$marked" ] && [ -z "$moved" ]; then
        rm -f "$pending" && sync_dir
    fi
    return 0
}
new_tree="" new_version="" stopped="" interrupted="" locked="" marked="" moved="" previous="" remover=""
step=start reason="" touched="" dog_pid="" dog_fired="" previous_version=""
trap interrupted HUP INT TERM
# The watchdog of a hook says so when it begins to end the hook.
trap 'dog_fired=1' USR1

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
            result refused busy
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

# The new tree of an interrupted upgrade may be running where quibor_app
# points to it: its postinst may have started it, or a boot since. Like a new
# tree whose check failed, it is stopped (its prerm) before the previous tree
# ($1, none after a first install) starts again. Where it never started, its
# prerm finds nothing to stop.
stop_interrupted_tree() {
    [ "$p_hooks" = true ] && [ -n "$p_new" ] && [ -L "$target" ] || return 0
    [ "$(readlink "$target")" = "$p_new" ] && [ -d "$target" ] || return 0
    p_previous_version=""
    [ -z "$1" ] || p_previous_version=$(tree_version "$1")
    stop_new_tree "$1" "$p_previous_version" || warn "the interrupted upgrade's new tree's prerm failed to stop it"
}

# An upgrade that was ended (KILL, power cut) between its pending mark and its
# commit: its new tree stopped, quibor_app back to the tree the mark names
# (none for a first install: then no tree at all), and that tree's postinst
# abort-upgrade if the run had stopped it.
roll_back_pending() {
    [ -e "$pending" ] || [ -L "$pending" ] || return 0
    p_previous="" p_new="" p_version="" p_hooks=""
    { read -r p_previous; read -r p_new; read -r p_version; read -r p_hooks; } <"$pending"
    if [ -z "$p_previous" ]; then
        if [ -L "$target" ]; then
            stop_interrupted_tree ""
            rm -f "$target" || return 1
            say "removed $target: the first install by an interrupted upgrade was not committed"
        fi
        # Its tree too, or the search for a missing quibor_app would link
        # it again: nothing was installed before it.
        case $p_new in
            .quibor_app.1 | .quibor_app.2) remove_tree "$dir/$p_new" || return 1 ;;
        esac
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
            stop_interrupted_tree "$p_path"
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
    # The fallback tree (both trees, when quibor_app is a plain folder) goes
    # into the trash in one rename each; clear_trash removes it.
    for tree in .quibor_app.1 .quibor_app.2; do
        if [ "$tree" != "$current" ] && { [ -e "$dir/$tree" ] || [ -L "$dir/$tree" ]; }; then
            { [ -d "$trash" ] || mkdir -m 700 "$trash"; } && mv -f "$dir/$tree" "$trash" || return 1
        fi
    done
    if $removed; then sync_dir; fi
    return 0
}

# Whether the install file system has at least as much free as it uses, in
# blocks and in inodes (stat -f, which needs no mount table): then a new tree
# as large as the installed one surely fits beside the old ones.
room_for_both() {
    set -- $(stat -f -c '%b %f %a %c %d' "$dir" 2>/dev/null)
    case $#:$1$2$3$4$5 in 5:*[!0-9]* | [!5]:*) return 1 ;; esac
    [ "$3" -ge $(($1 - $2)) ] && [ "$5" -ge $(($4 - $5)) ]
}

# Removes the trash while the payload unpacks when the new tree fits beside
# it (room_for_both), else first: the unpack may need its room.
clear_trash() {
    [ -d "$trash" ] || return 0
    if room_for_both; then
        say "removing the fallback tree while the payload unpacks"
        rm -rf "$trash" &
        remover=$!
        return 0
    fi
    say "removing the fallback tree first: $dir has less free space than it uses"
    rm -rf "$trash"
}

# Waits for the trash that clear_trash removes on the side to be gone.
trash_cleared() {
    [ -n "$remover" ] || return 0
    wait "$remover"
    removed_status=$?
    remover=""
    [ "$removed_status" = 0 ] && [ ! -e "$trash" ]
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

# Runs each maintainer script of kind $2 (prerm, postinst, check) of tree $1,
# in name order, with the remaining arguments, each within its time limit;
# stops at the first that fails, and names the failure in hook_failed (KIND,
# or KIND-timeout).
run_hooks() {
    hook_tree=$1 kind=$2
    shift 2
    limit=$QUIBOR_HOOK_TIMEOUT limit_name=QUIBOR_HOOK_TIMEOUT
    if [ "$kind" = check ]; then limit=$QUIBOR_CHECK_TIMEOUT limit_name=QUIBOR_CHECK_TIMEOUT; fi
    for hook in "$hook_tree"/opkg/info/*."$kind"; do
        [ -f "$hook" ] || continue
        say "running ${hook#"$dir"/}${*:+ $*}"
        run_limited "$limit" "$hook" "$@"
        hook_status=$?
        if [ -n "$timed_out" ]; then
            hook_failed=$kind-timeout
            warn "${hook#"$dir"/}${*:+ $*} ran past its time limit of ${limit}s ($limit_name) and was ended"
            return 1
        fi
        if [ "$hook_status" != 0 ]; then
            hook_failed=$kind
            warn "${hook#"$dir"/}${*:+ $*} failed"
            return 1
        fi
    done
    return 0
}

# Whether tree $1 has a maintainer script of kind $2.
has_hooks() {
    for hook in "$1"/opkg/info/*."$2"; do
        [ -f "$hook" ] && return 0
    done
    return 1
}

# ---- time limits -------------------------------------------------------------------
# There is no timeout command in BusyBox as gateways have it, nor a way to give
# a child a process group of its own without one (setsid) or job control
# (which needs a terminal). So the hook runs in the foreground as before (its
# standard input and signals as this shell's), and a watchdog subshell
# sleeps beside it; past the limit it tells this shell (USR1), then ends
# every child of this shell but itself, and every process below them, found
# by their parents in /proc. A watchdog that has not begun is ended by KILL:
# a TERM could come before its trap and be lost, since a subshell holds this
# shell's handler until it resets its traps.

# Runs "$@" from / (PKG_ROOT=/) for at most $1 seconds (0: no limit). Gives
# its status; sets timed_out when the watchdog ended it.
run_limited() {
    r_limit=$1
    shift
    timed_out="" dog_fired=""
    if [ "$r_limit" -gt 0 ]; then
        watchdog "$r_limit" &
        dog_pid=$!
    fi
    (cd / && PKG_ROOT=/ && export PKG_ROOT && exec "$@")
    r_status=$?
    stop_watchdog
    return "$r_status"
}

# Once the hook has ended: a watchdog that has begun to end it finishes that
# (it exits 0 if it ended something); any other is ended. The shell's report
# of the KILL is not wanted.
stop_watchdog() {
    [ -n "$dog_pid" ] || return 0
    [ -n "$dog_fired" ] || kill -KILL "$dog_pid" 2>/dev/null
    wait "$dog_pid" 2>/dev/null && timed_out=1
    dog_pid=""
}

# In the background: after $1 seconds, ends the hook (every other child of
# the upgrade shell, $$) and the processes below it.
watchdog() {
    sleep 1 &
    w_sleep=$!
    # This subshell's PID: the parent of its sleep.
    w_stat=""
    { read -r w_stat <"/proc/$w_sleep/stat"; } 2>/dev/null
    set -- "$1" ${w_stat##*") "}
    w_self=$3
    wait "$w_sleep"
    w_slept=1
    while [ "$w_slept" -lt "$1" ]; do
        sleep 1
        w_slept=$((w_slept + 1))
    done
    kill -USR1 $$ 2>/dev/null
    [ -n "$w_self" ] && hooks_running || exit 1
    end_tree $w_hooks
    exit 0
}

# Whether the upgrade shell runs a hook: its children that run, but the
# watchdog, in w_hooks.
hooks_running() {
    w_hooks=""
    for w_proc in /proc/[0-9]*; do
        w_stat=""
        { read -r w_stat <"$w_proc/stat"; } 2>/dev/null || continue
        set -- ${w_stat##*") "}
        case $1 in Z | X | x) continue ;; esac
        [ "$2" = "$$" ] && [ "${w_proc#/proc/}" != "$w_self" ] && w_hooks="$w_hooks ${w_proc#/proc/}"
    done
    [ -n "$w_hooks" ]
}

# Whether one of the processes "$@" runs (a zombie has ended).
running() {
    for r_pid; do
        r_stat=""
        { read -r r_stat <"/proc/$r_pid/stat"; } 2>/dev/null || continue
        set -- ${r_stat##*") "}
        case $1 in Z | X | x) ;; *) return 0 ;; esac
    done
    return 1
}

# Ends the processes "$@" and every process below them: first stops them all
# (a stopped process starts no other, so the search ends), then sends TERM,
# and KILL to whatever still runs 5 seconds later. A daemon that left the
# tree is not found.
end_tree() {
    e_tree=" $* " e_grew=""
    for e_pid; do
        kill -STOP "$e_pid" 2>/dev/null && e_grew=1
    done
    while [ -n "$e_grew" ]; do
        e_grew=""
        for e_proc in /proc/[0-9]*; do
            e_stat=""
            { read -r e_stat <"$e_proc/stat"; } 2>/dev/null || continue
            set -- ${e_stat##*") "}
            case $e_tree in *" $2 "*) ;; *) continue ;; esac
            e_pid=${e_proc#/proc/}
            case $e_tree in *" $e_pid "*) continue ;; esac
            kill -STOP "$e_pid" 2>/dev/null || continue
            e_tree="$e_tree$e_pid "
            e_grew=1
        done
    done
    kill -TERM $e_tree 2>/dev/null
    kill -CONT $e_tree 2>/dev/null
    e_waited=0
    while [ "$e_waited" -lt 5 ] && running $e_tree; do
        sleep 1
        e_waited=$((e_waited + 1))
    done
    kill -KILL $e_tree 2>/dev/null
    return 0
}

# ---- the gate and the conffiles ---------------------------------------------------

# Reads the build-information block in file $1 into info_product and
# info_date (empty when it has no such line); fails when $1 is no whole block.
read_build_info() {
    info_product="" info_date="" info_start="" info_end=""
    [ -f "$1" ] || return 1
    while IFS= read -r line; do
        case $line in
            "#### QUIBOR PACKAGE BUILD INFO START") info_start=1 ;;
            "#### QUIBOR PACKAGE BUILD INFO END") info_end=1 ;;
            product=*) [ -n "$info_product" ] || info_product=${line#product=} ;;
            build_date=*) [ -n "$info_date" ] || info_date=${line#build_date=} ;;
        esac
    done <"$1"
    [ -n "$info_start" ] && [ -n "$info_end" ]
}

# A build_date YYYY-MM-DD as the number YYYYMMDD in day_number; fails for any
# other text.
day_number() {
    case $1 in
        [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]) ;;
        *) return 1 ;;
    esac
    day_number=${1%%-*}${1#*-}
    day_number=${day_number%%-*}${day_number#*-}
}

# Whether no folder on the way from tree $1 to its entry $2 (/a/b/c) is a
# link.
no_link_on_way() {
    n_way=$1 n_rest=${2#/}
    while :; do
        case $n_rest in */*) ;; *) return 0 ;; esac
        n_way=$n_way/${n_rest%%/*}
        n_rest=${n_rest#*/}
        [ ! -L "$n_way" ] || return 1
    done
}

# The SHA-256 of file $1 in file_sum.
sum_file() {
    file_sum=$(sha256sum <"$1") || return 1
    file_sum=${file_sum%% *}
    [ ${#file_sum} -eq 64 ]
}

# The SHA-256 that the installed tree recorded for conffile $1, in recorded
# (empty: none recorded).
recorded_sum() {
    recorded=""
    [ -f "$target/$conffile_record" ] || return 0
    while read -r r_sum r_path; do
        if [ "$r_path" = "$1" ]; then
            recorded=$r_sum
            return 0
        fi
    done <"$target/$conffile_record"
    return 0
}

# The settings of this gateway survive the upgrade. The conffiles are the
# lines of the new tree $1's opkg/info/*.conffiles: paths from the top of the
# tree (/etc/modem.conf is quibor_app/etc/modem.conf). One that the
# installed tree has otherwise than its package installed it (by the record)
# was changed on this gateway: it goes into the new tree as it is, and the
# package's version beside it as NAME.quibor-new. The lines of the new
# tree's record are left in conffile_lines.
keep_conffiles() {
    conffile_lines=""
    for list in "$1"/opkg/info/*.conffiles; do
        [ -f "$list" ] || continue
        while IFS= read -r entry || [ -n "$entry" ]; do
            c_path=/${entry#/}
            case $c_path in
                /) continue ;;
                */../* | */.. | */./* | */. | *//*)
                    warn "${list##*/} names $entry, which is no path in the tree"
                    return 1
                    ;;
            esac
            case $conffile_lines in *"  $c_path
"*) continue ;; esac
            c_new=$1$c_path c_old=$target$c_path
            # A link on the way would have this script change what it leads to.
            if [ -L "$c_new" ] || [ ! -f "$c_new" ] || ! no_link_on_way "$1" "$c_path"; then
                warn "${list##*/} names $c_path, which the package carries as no file of its own: it is not kept"
                continue
            fi
            sum_file "$c_new" || { warn "cannot hash $c_new"; return 1; }
            c_sum=$file_sum
            conffile_lines="$conffile_lines$c_sum  $c_path
"
            [ -d "$target" ] || continue
            recorded_sum "$c_path"
            # A link is this gateway's: the package installs files.
            if [ -L "$c_old" ]; then
                c_keep=changed
            elif [ -f "$c_old" ]; then
                sum_file "$c_old" || { warn "cannot hash $c_old"; return 1; }
                if [ "$file_sum" = "$c_sum" ] || [ "$file_sum" = "$recorded" ]; then
                    c_keep=""
                else
                    c_keep=changed
                fi
            elif [ -e "$c_old" ]; then
                warn "$c_path is no file on this gateway: the package's version replaces it"
                c_keep=""
            elif [ -n "$recorded" ]; then
                c_keep=removed
            else
                c_keep=""
            fi
            [ -n "$c_keep" ] || continue
            if [ -e "$c_new.quibor-new" ] || [ -L "$c_new.quibor-new" ]; then
                rm -rf "$c_new.quibor-new" || return 1
            fi
            mv -f "$c_new" "$c_new.quibor-new" || return 1
            if [ "$c_keep" = changed ]; then
                cp -pP "$c_old" "$c_new" || return 1
                say "kept $c_path as changed on this gateway; the package's version is $c_path.quibor-new"
            else
                say "kept $c_path removed as on this gateway; the package's version is $c_path.quibor-new"
            fi
            printf 'quibor-conffile: kept %s\n' "$c_path"
        done <"$list"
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

for setting in QUIBOR_LOCK_WAIT QUIBOR_HOOK_TIMEOUT QUIBOR_CHECK_TIMEOUT; do
    eval "value=\$$setting"
    case $value in
        '' | *[!0-9]*) refuse 1 usage "$setting must be a number of seconds, not '$value'" ;;
    esac
done
for setting in QUIBOR_ALLOW_PRODUCT_CHANGE QUIBOR_ALLOW_DOWNGRADE; do
    eval "value=\$$setting"
    case $value in
        0 | 1) ;;
        *) refuse 1 usage "$setting must be 0 or 1, not '$value'" ;;
    esac
done
case $FW_SHA256SUM in
    *[!0-9a-fA-F]*) refuse 1 package "the package carries no valid payload digest (FW_SHA256SUM)" ;;
esac
[ ${#FW_SHA256SUM} -eq 64 ] || refuse 1 package "the package carries no valid payload digest (FW_SHA256SUM)"
expected=$FW_SHA256SUM
case $expected in
    *[A-F]*) expected=$(printf '%s' "$expected" | tr 'A-F' 'a-f') ;;
esac

# Step 1: the package is started again for its payload, and the install
# folder gets trees that root runs: nobody else may swap either.
package=$FWQBX_ELFILE
[ -n "$package" ] && [ -f "$package" ] && [ -x "$package" ] ||
    refuse 1 package "the package executable is unknown (FWQBX_ELFILE)"
uid=$(id -u)
why=$(file_unsafe "$package")
[ -z "$why" ] || refuse 1 unsafe "refusing $package: it must belong to user $uid and be writable by nobody else, but $why"
case $package in
    */*) package_folder=${package%/*}; package_folder=${package_folder:-/} ;;
    *) package_folder=. ;;
esac
why=$(path_unsafe "$package_folder" sticky)
[ -z "$why" ] || refuse 1 unsafe "refusing $package: another user could replace it by changing a folder on its path, $why"

if [ ! -d "$dir" ]; then
    exists=$dir
    while [ ! -e "$exists" ]; do
        case $exists in
            */*) exists=${exists%/*}; exists=${exists:-/} ;;
            *) exists=. ;;
        esac
    done
    why=$(path_unsafe "$exists" sticky)
    [ -z "$why" ] || refuse 1 unsafe "refusing to create the install folder $dir: another user could change a folder above it, $why"
    mkdir -p "$dir" || fail "cannot create $dir"
fi
why=$(path_unsafe "$dir")
[ -z "$why" ] || refuse 1 unsafe "refusing the install folder $dir: other users could change what is installed, $why"

# Steps 2 and 3.
progress lock
take_lock
progress recover
recover || fail "cannot remove what an earlier upgrade left in $dir"
clear_trash || fail "cannot remove the fallback tree in $trash"

# Step 4, the gate: the build the package carries against the one the
# installed tree records. A tree without a record (a first install, or one
# of an earlier script) has nothing to compare.
progress gate
mkdir -m 700 "$staging" || fail "cannot create $staging"
"$package" -i >"$staging/build-info" && read_build_info "$staging/build-info" ||
    fail "cannot read the package's build information (\"$package\" -i; is $dir full?); $target is unchanged"
new_product=$info_product new_date=$info_date
if [ -d "$target" ] && [ -f "$target/$build_record" ]; then
    if ! read_build_info "$target/$build_record"; then
        warn "$target/$build_record is no build-information block: the package is not compared with it"
    elif [ -n "$info_product" ] && [ "$new_product" != "$info_product" ]; then
        if [ "$QUIBOR_ALLOW_PRODUCT_CHANGE" = 1 ]; then
            say "installing a package for product '$new_product' over '$info_product' (QUIBOR_ALLOW_PRODUCT_CHANGE=1)"
        else
            refuse 65 product "refusing the package: it is for product '$new_product', and $target is '$info_product' (QUIBOR_ALLOW_PRODUCT_CHANGE=1 allows it); $target is unchanged"
        fi
    fi
    if [ -n "$info_date" ] && day_number "$info_date"; then
        installed_day=$day_number
        if ! day_number "$new_date" || [ "$day_number" -lt "$installed_day" ]; then
            if [ "$QUIBOR_ALLOW_DOWNGRADE" = 1 ]; then
                say "installing a package built $new_date over one built $info_date (QUIBOR_ALLOW_DOWNGRADE=1)"
            else
                refuse 65 downgrade "refusing the package: it was built '$new_date', before the build of $target ($info_date) (QUIBOR_ALLOW_DOWNGRADE=1 allows it); $target is unchanged"
            fi
        fi
    fi
fi

# One run of the package, unpacked and hashed as it streams. Each stage
# leaves its status behind, since a pipeline reports only the last.
progress unpack
say "unpacking and verifying the payload"
mkdir -m 700 "$staging/unpack" "$staging/next" || fail "cannot create $staging"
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
reason=digest
[ "$hash_status" = 0 ] || fail "hashing the payload failed; $target is unchanged"
read -r sum rest <"$work/sum" || fail "hashing the payload failed; $target is unchanged"
[ "$sum" = "$expected" ] || fail "payload digest mismatch: got $sum, expected $expected; $target is unchanged"
reason=""
[ -d "$staging/unpack/quibor_app" ] && [ ! -L "$staging/unpack/quibor_app" ] ||
    fail "the payload holds no quibor_app/; $target is unchanged"
say "payload verified ($sum)"
progress verified

# Step 5: the settings of this gateway, and what the new tree records of
# itself: its build, and its conffiles as installed.
progress prepare
new=$staging/unpack/quibor_app
if [ -L "$new/opkg" ] || [ -L "$new/opkg/info" ]; then
    fail "the payload's quibor_app/opkg/info is a link, where this script writes; $target is unchanged"
fi
keep_conffiles "$new" || fail "cannot keep the conffiles of $target; $target is unchanged"
[ -d "$new/opkg/info" ] || mkdir -p "$new/opkg/info" ||
    fail "cannot create the new tree's opkg/info; $target is unchanged"
for record in "$new/$build_record" "$new/$conffile_record"; do
    if [ -e "$record" ] || [ -L "$record" ]; then
        rm -rf "$record" || fail "cannot replace $record; $target is unchanged"
    fi
done
mv -f "$staging/build-info" "$new/$build_record" ||
    fail "cannot store the build information in the new tree; $target is unchanged"
if [ -n "$conffile_lines" ]; then
    printf '%s' "$conffile_lines" >"$new/$conffile_record" ||
        fail "cannot store the conffiles' SHA-256 in the new tree (is $dir full?); $target is unchanged"
fi

# The new tree takes the free name once the fallback is gone, and reaches
# the disk before the switch, as does the mark that names the tree to go
# back to.
trash_cleared || fail "cannot remove the fallback tree in $trash; $target is unchanged"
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
    progress prerm
    previous_version=$(tree_version "$target")
    stopped=1 touched=1
    if ! run_hooks "$target" prerm upgrade ${new_version:+"$new_version"}; then
        reason=$hook_failed
        fail "not switched: $target stays the previous tree"
    fi
fi
progress switch

if [ -d "$target" ] && [ ! -L "$target" ]; then
    # One-time migration of a plain folder: it becomes the fallback tree.
    # quibor_app is missing from the move aside to the switch; the next run
    # rolls that back.
    mkdir -m 700 "$link_dir" && ln -s "$new_tree" "$link_dir/quibor_app" || fail "cannot create $link_dir"
    sync_dir || fail "cannot flush $link_dir to disk; $target is unchanged"
    if [ -e "$dir/$previous" ] || [ -L "$dir/$previous" ] || ! mv -f "$target" "$dir/$previous"; then
        fail "cannot move the previous folder $target aside; it stays installed"
    fi
    moved=1 touched=1
    if ! mv -f "$link_dir/quibor_app" "$dir"; then
        if mv -f "$dir/$previous" "$target"; then
            moved=""
            fail "cannot switch $target to the new tree; the previous folder is back in place"
        fi
        warn "cannot switch $target, nor put the previous folder back; the next run puts it back"
        ended switch
        leave 1
    fi
    rmdir "$link_dir"
else
    switch_to "$new_tree" || fail "cannot switch $target to the new tree; it stays the previous tree"
fi
moved=1 stopped="" touched=1
if ! sync_dir; then
    warn "cannot flush the switch to disk"
    switch_back
    fail "not installed"
fi
say "switched $target to the new tree"

# Step 6, second half: the new tree starts its service, and shows that it
# works. A failed check stops the new tree (its prerm, as before any
# replacement) before the previous one starts again.
if $run_hooks; then
    progress postinst
    if ! run_hooks "$target" postinst configure; then
        reason=$hook_failed
        if switch_back; then
            fail "not installed: the new tree's postinst failed, $target is the previous tree again"
        fi
        fail "the new tree's postinst failed, and $target stays the new tree until the next run switches back"
    fi
    if has_hooks "$target" check; then
        progress check
        if ! run_hooks "$target" check; then
            reason=$hook_failed
            stop_new_tree "$previous" "$previous_version" || warn "the new tree's prerm failed to stop it"
            if switch_back; then
                fail "not installed: the new tree's check failed, $target is the previous tree again"
            fi
            fail "the new tree's check failed, and $target stays the new tree until the next run switches back"
        fi
    fi
else
    say "-n: no maintainer scripts run"
fi

# Step 7: the commit. Until the mark is gone from the disk, the next run
# would roll this upgrade back.
step=commit
if ! { rm -f "$pending" && sync_dir; }; then
    warn "cannot flush the commit to disk"
    switch_back
    fail "not installed"
fi
progress committed
if [ -n "$previous" ]; then
    say "installed $target; the previous tree stays as the fallback until the next upgrade"
else
    say "installed $target"
fi
result ok
leave 0
