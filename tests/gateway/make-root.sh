#!/bin/sh
# Assembles a small gateway root folder for end-to-end tests:
#   /bin        BusyBox, with /bin/sh and the applets an upgrade script uses
#   /lib...     the glibc runtime a package needs (dynamic loader and libc.so.6)
#   /etc /tmp   writable folders of the test
#   /dev        empty files for null, zero, full, random, urandom: the launcher
#               (run-in-root.sh) bind-mounts the real devices over them
#   /proc       an empty folder: the launcher mounts the namespace's proc on it
#
# usage: make-root.sh --arch native|aarch64|armhf [--busybox debian12|debian11] [--cache DIR] ROOT
#
# The AArch64 and armhf BusyBox are Debian's arm64 and armhf busybox-static.
# --busybox debian11 takes Debian 11's BusyBox 1.30.1 instead (native or
# aarch64), from a busybox-static_*_DEBARCH.deb in DIR/debian11, where
# scripts/install-deps fetches it; its glibc stays the build host's.
# Each is taken from, in this order: $QUIBOR_BUSYBOX_AARCH64 or
# $QUIBOR_BUSYBOX_ARMHF (the binary), DIR/busybox-ARCH (kept from an earlier
# run), a busybox-static_*_DEBARCH.deb in DIR (where scripts/install-deps puts
# it), or `apt-get download busybox-static:DEBARCH` into DIR (which works once
# the architecture has been added to dpkg and apt's lists are up to date; no
# root needed).
#
# Exit status: 0 done; 77 something this machine lacks (the message says what);
# anything else a failure.
set -eu

say() { echo "make-root: $*" >&2; }
unavailable() { echo "make-root: unavailable: $*" >&2; exit 77; }
die() { echo "make-root: $*" >&2; exit 1; }

arch=""
cache=""
userland=debian12
while [ $# -gt 1 ]; do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        --busybox) userland=$2; shift 2 ;;
        --cache) cache=$2; shift 2 ;;
        *) die "unknown option $1" ;;
    esac
done
[ $# -eq 1 ] || die "usage: make-root.sh --arch native|aarch64|armhf [--busybox debian12|debian11] [--cache DIR] ROOT"
root=$1
[ -n "$cache" ] || cache=$root.cache

# The applets that upgrade scripts and tests use; every architecture gets the
# same list, since all come from the same Debian BusyBox build.
applets="sh ash [ [[ awk basename cat chmod chown cmp cp cut date dd df dirname du echo env expr
false find grep gunzip gzip head id kill ln ls md5sum mkdir mkfifo mktemp mount mv od printf pwd
readlink realpath rm rmdir sed seq sha1sum sha256sum sleep sort stat sync tail tar tee test
touch tr true truncate uname uniq unxz wc xargs xz xzcat yes"

# Whether FILE is a little-endian ELF of the class CLASS (1 32-bit, 2 64-bit)
# for the machine number MACHINE (62 x86-64, 183 AArch64, 40 ARM), read from
# the ELF header.
elf_machine_is() {
    header=$(od -An -tu1 -N20 "$1" 2>/dev/null | tr -s ' \n' '  ') || return 1
    set -- $header
    [ $# -eq 20 ] && [ "$1 $2 $3 $4 $6" = "127 69 76 70 1" ] && [ "$5" -eq "$class" ] || return 1
    shift 18
    [ $(($1 + 256 * $2)) -eq "$machine" ]
}

# Prints the path of the BusyBox of the foreign architecture $arch (Debian
# architecture $debarch), fetching and unpacking it if needed.
foreign_busybox() {
    override=$1
    if [ -n "$override" ]; then
        [ -f "$override" ] || unavailable "$override (from QUIBOR_BUSYBOX_*) is no file"
        echo "$override"
        return
    fi
    kept=$cache/busybox-$arch
    if [ -f "$kept" ]; then
        echo "$kept"
        return
    fi
    mkdir -p "$cache"
    deb=""
    for candidate in "$cache"/busybox-static_*_"$debarch".deb; do
        [ -f "$candidate" ] && { deb=$candidate; break; }
    done
    # Tests may start in parallel: each works in its own folder and publishes
    # by a rename, so a reader never sees half a file.
    work=$(mktemp -d "$cache/fetch.XXXXXX")
    if [ -z "$deb" ]; then
        if ! command -v apt-get >/dev/null 2>&1; then
            rm -rf "$work"
            unavailable "no $debarch busybox-static .deb in $cache, and no apt-get to download one"
        fi
        if ! (cd "$work" && apt-get download -q "busybox-static:$debarch") >"$work/apt.log" 2>&1; then
            log=$(tr '\n' ' ' <"$work/apt.log")
            rm -rf "$work"
            unavailable "cannot download Debian's $debarch busybox-static (needs 'dpkg --add-architecture $debarch && apt-get update', as scripts/install-deps does): $log"
        fi
        for candidate in "$work"/busybox-static_*_"$debarch".deb; do deb=$candidate; done
        [ -f "$deb" ] || { rm -rf "$work"; die "apt-get download left no .deb in $work"; }
        mv -f "$deb" "$cache/" 2>/dev/null || true
        deb=$cache/${deb##*/}
    fi
    dpkg-deb -x "$deb" "$work/unpacked" || { rm -rf "$work"; die "cannot unpack $deb"; }
    elf_machine_is "$work/unpacked/bin/busybox" || { rm -rf "$work"; die "$deb holds no $arch /bin/busybox"; }
    mv -f "$work/unpacked/bin/busybox" "$kept"
    rm -rf "$work"
    echo "$kept"
}

# Prints the path of Debian 11's BusyBox for $debarch, unpacked from the .deb
# that scripts/install-deps keeps in DIR/debian11.
debian11_busybox() {
    kept=$cache/debian11/busybox-$debarch
    if [ -f "$kept" ]; then
        echo "$kept"
        return
    fi
    deb=""
    for candidate in "$cache"/debian11/busybox-static_*_"$debarch".deb; do
        [ -f "$candidate" ] && { deb=$candidate; break; }
    done
    [ -n "$deb" ] || unavailable "no Debian 11 $debarch busybox-static .deb in $cache/debian11 (scripts/install-deps fetches it)"
    work=$(mktemp -d "$cache/debian11/fetch.XXXXXX")
    dpkg-deb -x "$deb" "$work/unpacked" || { rm -rf "$work"; die "cannot unpack $deb"; }
    elf_machine_is "$work/unpacked/bin/busybox" || { rm -rf "$work"; die "$deb holds no $arch /bin/busybox"; }
    mv -f "$work/unpacked/bin/busybox" "$kept"
    rm -rf "$work"
    echo "$kept"
}

case $userland in
    debian12) ;;
    debian11)
        case $arch in
            native | aarch64) ;;
            *) die "--busybox debian11 is for --arch native or aarch64" ;;
        esac
        ;;
    *) die "--busybox must be debian12 or debian11" ;;
esac

case $arch in
    native)
        machine=62 class=2 debarch=amd64
        busybox=/usr/bin/busybox
        [ -x "$busybox" ] || unavailable "no $busybox (package busybox-static)"
        elf_machine_is "$busybox" || die "$busybox is no x86-64 executable"
        libdir=/lib/x86_64-linux-gnu
        loader=ld-linux-x86-64.so.2
        # The loader's own path, as PT_INTERP names it in x86-64 executables.
        interp=/lib64/ld-linux-x86-64.so.2
        interp_link=../lib/x86_64-linux-gnu/$loader
        host_libs=/lib/x86_64-linux-gnu
        ;;
    aarch64)
        machine=183 class=2 debarch=arm64
        host_libs=/usr/aarch64-linux-gnu/lib
        [ -f "$host_libs/libc.so.6" ] && [ -f "$host_libs/ld-linux-aarch64.so.1" ] ||
            unavailable "no AArch64 glibc in $host_libs (package libc6-arm64-cross)"
        if [ "$userland" = debian12 ]; then busybox=$(foreign_busybox "${QUIBOR_BUSYBOX_AARCH64:-}"); fi
        libdir=/lib/aarch64-linux-gnu
        loader=ld-linux-aarch64.so.1
        interp=/lib/ld-linux-aarch64.so.1
        interp_link=aarch64-linux-gnu/$loader
        ;;
    armhf)
        machine=40 class=1 debarch=armhf
        host_libs=/usr/arm-linux-gnueabihf/lib
        [ -f "$host_libs/libc.so.6" ] && [ -f "$host_libs/ld-linux-armhf.so.3" ] ||
            unavailable "no armhf glibc in $host_libs (package libc6-armhf-cross)"
        busybox=$(foreign_busybox "${QUIBOR_BUSYBOX_ARMHF:-}")
        libdir=/lib/arm-linux-gnueabihf
        loader=ld-linux-armhf.so.3
        interp=/lib/ld-linux-armhf.so.3
        interp_link=arm-linux-gnueabihf/$loader
        ;;
    *) die "--arch must be native, aarch64 or armhf" ;;
esac
if [ "$userland" = debian11 ]; then
    mkdir -p "$cache/debian11"
    busybox=$(debian11_busybox)
fi

[ ! -e "$root" ] || [ -z "$(ls -A "$root")" ] || die "$root exists and is not empty"
mkdir -p "$root"
cd "$root"
mkdir -p bin "./$libdir" "./${interp%/*}" usr etc tmp dev proc data root var/tmp
chmod 1777 tmp var/tmp
ln -s ../bin usr/bin
ln -s bin sbin
ln -s ../bin usr/sbin

cp "$busybox" bin/busybox
chmod 0755 bin/busybox
for applet in $applets; do
    ln -s busybox "bin/$applet"
done

# The loader lives beside libc, and the PT_INTERP path links to it, as on Debian.
cp -L "$host_libs/$loader" "./$libdir/$loader"
cp -L "$host_libs/libc.so.6" "./$libdir/libc.so.6"
ln -s "$interp_link" "./$interp"

for node in null zero full random urandom; do
    : >"dev/$node"
done

printf 'root:x:0:0:root:/root:/bin/sh\n' >etc/passwd
printf 'root:x:0:\n' >etc/group
echo "$arch" >etc/quibor-test-gateway
[ "$userland" = debian12 ] || echo "$userland" >>etc/quibor-test-gateway
