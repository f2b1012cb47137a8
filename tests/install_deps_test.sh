#!/usr/bin/env bash
# scripts/install-deps changes nothing and asks for no root when everything is
# there, and fetches missing BusyBox .debs into the build folder with the
# caller's rights, Debian 11's with an apt state of its own there. apt-get and
# sudo are stand-ins that record their calls.
# usage: install_deps_test.sh SOURCE_DIR BUILD_DIR
# Exit status 77 (skip) when this machine lacks a package install-deps wants.
set -euo pipefail
source_dir=$1
build=$2
mkdir -p "$build/test-work"
work=$(mktemp -d "$build/test-work/install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
for tool in apt-get sudo; do
  cat >"$work/bin/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
[ "$tool" = apt-get ] || exit 1
if [ "\$1" = indextargets ]; then
  echo "http://mirror.invalid/debian/ bookworm"
  exit 0
fi
command=""
for word; do
  case \$word in Dir::Etc::SourceList=*) cp "\${word#*=}" "$work/sources.seen" ;; esac
  case \$command in
    download) name=\${word%%:*}_1.0_\${word##*:}.deb; : >"\$name" ;;
    update) exit 1 ;;
    "") case \$word in download | update) command=\$word ;; esac ;;
  esac
done
case \$command in
  download) exit 0 ;;
  update) case "\$*" in *Dir::Etc::SourceList=*) exit 0 ;; esac ;;
esac
exit 1
STUB
  chmod +x "$work/bin/$tool"
done
run() { PATH="$work/bin:$PATH" QUIBOR_BUILD_DIR="$1" "$source_dir/scripts/install-deps" >"$work/out" 2>&1; }

fail() { echo "FAIL: $*" >&2; cat "$work/out" >&2; [[ -f $work/calls ]] && cat "$work/calls" >&2; exit 1; }

# A build folder that holds both .debs already.
full=$work/full
mkdir -p "$full/gateway-cache"
: >"$full/gateway-cache/busybox-static_1.0_arm64.deb"
: >"$full/gateway-cache/busybox-static_1.0_armhf.deb"
mkdir -p "$full/gateway-cache/debian11"
: >"$full/gateway-cache/debian11/busybox-static_1.0_amd64.deb"
: >"$full/gateway-cache/debian11/busybox-static_1.0_arm64.deb"
if ! run "$full"; then
  if grep -q 'installing' "$work/out"; then
    echo "unavailable: this machine lacks packages install-deps installs: $(cat "$work/out")" >&2
    exit 77
  fi
  fail "install-deps failed with everything present"
fi
[[ ! -e $work/calls ]] || fail "install-deps called apt-get or sudo with everything present"
[[ ! -s $work/out ]] || fail "install-deps printed something with everything present"

# An empty build folder: the .debs are downloaded into it, without root.
for arch in arm64 armhf; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || {
    echo "unavailable: dpkg has no $arch architecture here (scripts/install-deps adds it)" >&2
    exit 77
  }
done
empty=$work/empty
run "$empty" || fail "install-deps failed to fetch the .debs"
for arch in arm64 armhf; do
  [[ -f $empty/gateway-cache/busybox-static_1.0_$arch.deb ]] || fail "no $arch .deb in the build folder"
  grep -qx "apt-get download -q busybox-static:$arch" "$work/calls" || fail "no download of busybox-static:$arch"
done
for arch in amd64 arm64; do
  [[ -f $empty/gateway-cache/debian11/busybox-static_1.0_$arch.deb ]] || fail "no Debian 11 $arch .deb in the build folder"
done
# Debian 11 comes only through a source list in the build folder, never the
# machine's, from the archive the machine's bookworm comes from.
grep -q "^deb .* http://mirror.invalid/debian/ bullseye main$" "$work/sources.seen" ||
  fail "the Debian 11 source list does not name the machine's archive: $(cat "$work/sources.seen")"
grep -q "^apt-get .*Dir::Etc::SourceList=$empty/gateway-cache/debian11/.* update" "$work/calls" ||
  fail "the Debian 11 lists were not read with a source list of their own"
grep -q "^apt-get .*Dir::Etc::SourceList=$empty/gateway-cache/debian11/.* download busybox-static:amd64 busybox-static:arm64" "$work/calls" ||
  fail "no download of Debian 11's busybox-static with the private state"
if grep '^apt-get' "$work/calls" | grep -v 'Dir::Etc::SourceList=' | grep -q ' update'; then
  fail "install-deps updated the machine's apt lists"
fi
if grep -q '^sudo' "$work/calls"; then fail "install-deps asked for root to download"; fi
echo "install-deps: no-op when complete, downloads into the build folder, Debian 11 with a private apt state"
