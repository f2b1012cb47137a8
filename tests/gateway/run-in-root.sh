#!/bin/sh
# Runs a command inside a gateway root made by make-root.sh.
#
# usage: run-in-root.sh [--all-users] [--aarch64|--armhf] ROOT PROGRAM [ARG...]
#        run-in-root.sh --probe [--all-users] [--aarch64|--armhf] ROOT
#
# The command runs in its own user, mount and PID namespace, always with a user
# namespace (also as root), so that the binfmt_misc instance below belongs to
# that namespace and no registration of this machine is seen or changed. Inside:
# proc is mounted on ROOT/proc, the host's null, zero, full, random and urandom
# devices are bind-mounted over ROOT/dev, and for --aarch64 (--armhf) a
# binfmt_misc instance is mounted in which qemu-aarch64 (qemu-arm) is
# registered with the F flag: the
# kernel opens the (static) emulator at registration, before the chroot, so it
# needn't exist in ROOT. Then the command runs chrooted in ROOT, with the
# caller's environment, as PID 1 of the namespace; when it ends, everything
# else in the namespace ends with it.
#
# --probe checks that all of this works here, without running anything in ROOT.
#
# The user namespace maps only the caller, as root. --all-users (for root
# only) maps users and groups 0 to 65535 to themselves instead, so that a
# program in ROOT can act as another user: unshare maps ranges only through
# newuidmap, which is not installed, so this script writes the maps itself
# once unshare has entered the namespace.
#
# Exit status: the command's; 77 with "unavailable: REASON" on standard error
# when this machine lacks something the run needs (only checked by --probe).
set -eu

caller_path=${PATH:-/bin}
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

unavailable() { echo "run-in-root: unavailable: $*" >&2; exit 77; }
die() { echo "run-in-root: $*" >&2; exit 125; }

# The ELF executable type of the emulated machine: header bytes 0-19 with the
# class (2 64-bit, 1 32-bit) and machine (183 AArch64, 40 ARM); the mask lets
# both ET_EXEC and ET_DYN through.
set_machine() {
    case $1 in
        aarch64) qemu_name=aarch64 class='\x02' machine='\xb7' ;;
        armhf) qemu_name=arm class='\x01' machine='\x28' ;;
    esac
    magic='\x7f\x45\x4c\x46'$class'\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00'$machine'\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
}

# Prints the binfmt_misc registration line for the emulator. Debian's
# /usr/libexec/qemu-binfmt/NAME-binfmt-P makes qemu expect the P flag, which
# keeps the guest's argument 0 as it was given.
registration() {
    preserving=/usr/libexec/qemu-binfmt/$qemu_name-binfmt-P
    if [ -x "$preserving" ] && [ "$(readlink -f "$preserving")" = "$(readlink -f "$qemu")" ]; then
        printf '%s\n' ":qemu-$qemu_name:M::$magic:$mask:$preserving:POF"
    else
        printf '%s\n' ":qemu-$qemu_name:M::$magic:$mask:$qemu:OF"
    fi
}

find_qemu() {
    qemu=$(command -v "qemu-$qemu_name-static") ||
        unavailable "no qemu-$qemu_name-static (package qemu-user-static): a chroot needs the statically linked emulator"
}

# Inside the namespaces: mounts, registration, chroot.
inside() {
    emulated=$1 probe=$2 root=$3
    shift 3
    if ! error=$(mount -t proc proc "$root/proc" 2>&1); then
        [ "$probe" = yes ] && unavailable "cannot mount proc in a user and PID namespace: $error"
        die "cannot mount proc on $root/proc: $error"
    fi
    for node in null zero full random urandom; do
        mount --bind "/dev/$node" "$root/dev/$node" || die "cannot bind-mount /dev/$node"
    done
    if [ "$emulated" != no ]; then
        set_machine "$emulated"
        find_qemu
        misc=$root/proc/sys/fs/binfmt_misc
        if ! error=$(mount -t binfmt_misc binfmt_misc "$misc" 2>&1); then
            unavailable "the kernel ($(uname -r)) does not let a user namespace mount its own binfmt_misc (Linux 6.7 or later does): $error"
        fi
        if ! error=$(registration 2>&1 >"$misc/register"); then
            unavailable "cannot register qemu-$qemu_name in the namespace's binfmt_misc: $error"
        fi
        [ -f "$misc/qemu-$qemu_name" ] || unavailable "qemu-$qemu_name did not appear in the namespace's binfmt_misc"
    fi
    [ "$probe" = yes ] && exit 0
    PATH=$caller_path
    exec chroot "$root" "$@"
}

if [ "${1:-}" = --inside ]; then
    shift
    inside "$@"
fi

probe=no
emulated=no
all_users=no
[ "${1:-}" = --probe ] && { probe=yes; shift; }
[ "${1:-}" = --all-users ] && { all_users=yes; shift; }
case ${1:-} in
    --aarch64) emulated=aarch64; shift ;;
    --armhf) emulated=armhf; shift ;;
esac
[ $# -ge 1 ] || die "usage: run-in-root.sh [--probe] [--aarch64|--armhf] ROOT [PROGRAM [ARG...]]"
root=$(cd "$1" && pwd) || die "no root folder $1"
shift
[ "$probe" = yes ] || [ $# -ge 1 ] || die "no program to run"

if [ "$probe" = yes ]; then
    command -v unshare >/dev/null || unavailable "no unshare (package util-linux)"
    if ! error=$(unshare --user --map-root-user --mount --pid --fork true 2>&1); then
        unavailable "cannot create a user, mount and PID namespace: $error"
    fi
    if [ "$emulated" != no ]; then
        set_machine "$emulated"
        find_qemu
    fi
fi

if [ "$all_users" = yes ] && [ "$(id -u)" != 0 ]; then
    unavailable "acting as other users in the root needs root"
fi

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
if [ "$all_users" = no ]; then
    exec unshare --user --map-root-user --mount --pid --fork --kill-child -- \
        /bin/sh "$self" --inside "$emulated" "$probe" "$root" "$@"
fi

# unshare enters the namespace, then its child waits (a bounded while) until
# the maps are written: a process's rights in the namespace follow its maps.
sync_dir=$(mktemp -d "${root%/}.map.XXXXXX")
trap 'rm -rf "$sync_dir"' EXIT
unshare --user --mount --pid --fork --kill-child -- \
    /bin/sh -c 'n=0; until [ -e "$0" ]; do [ $n -lt 1000 ] || exit 125; n=$((n + 1)); sleep 0.01; done
        exec /bin/sh "$@"' "$sync_dir/mapped" \
    "$self" --inside "$emulated" "$probe" "$root" "$@" &
inner=$!
own=$(readlink /proc/self/ns/user)
tries=0
while [ "$(readlink "/proc/$inner/ns/user" 2>/dev/null || echo "$own")" = "$own" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 500 ] || { kill "$inner"; die "unshare did not enter a user namespace"; }
    sleep 0.01
done
# Root without CAP_SETUID (in a sandbox that dropped it) may map only itself.
if ! error=$({ echo '0 0 65536' >"/proc/$inner/uid_map" && echo '0 0 65536' >"/proc/$inner/gid_map"; } 2>&1); then
    kill "$inner"
    unavailable "cannot map other users into the namespace (CAP_SETUID missing here?): $error"
fi
: >"$sync_dir/mapped"
status=0
wait "$inner" || status=$?
exit "$status"
