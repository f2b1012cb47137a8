#!/usr/bin/env bash
# scripts/install-deps changes nothing and asks for no root when everything is
# there; installs for each purpose (--for build, demo, test) what that needs
# and no more, with apt's progress shown only when it fails; and fetches
# missing BusyBox .debs into the build folder with the caller's rights (as
# root with apt's sandbox user set to root, so that apt does not warn that it
# downloads unsandboxed), Debian 11's with an apt state of its own there.
# apt-get, sudo and dpkg-query are stand-ins that record their calls; the
# packages named in $MISSING are the ones dpkg-query reports missing.
# usage: install_deps_test.sh SOURCE_DIR BUILD_DIR
# Exit status 77 (skip) when dpkg lacks the foreign architectures here.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
mkdir -p "$build/test-work"
work=$(mktemp -d "$build/test-work/install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
for tool in apt-get sudo; do
  cat >"$work/bin/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
[ "$tool" = apt-get ] || exec "\$@"
if [ "\$1" = indextargets ]; then
  echo "http://mirror.invalid/debian/ bookworm"
  exit 0
fi
command=""
for word; do
  case \$word in Dir::Etc::SourceList=*) cp "\${word#*=}" "$work/sources.seen" ;; esac
  case \$command in
    download) name=\${word%%:*}_1.0_\${word##*:}.deb; : >"\$name" ;;
    update) exit 0 ;;
    "") case \$word in download | update) command=\$word ;; esac ;;
  esac
done
case \$command in
  download | update) exit 0 ;;
esac
case " \$* " in
  *" install "*)
    echo "Setting up a package ..."
    echo "W: Download is performed unsandboxed as root as file 'x.deb' couldn't be accessed by user '_apt'." >&2
    [ -z "\${FAIL_INSTALL:-}" ] || { echo "E: Unable to locate package \$FAIL_INSTALL" >&2; exit 100; }
    exit 0 ;;
esac
exit 1
STUB
  chmod +x "$work/bin/$tool"
done
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
for package; do :; done
case " ${MISSING:-} " in *" $package "*) exit 1 ;; esac
printf 'install ok installed'
STUB
chmod +x "$work/bin/dpkg-query"
run() { PATH="$work/bin:$PATH" QUIBOR_BUILD_DIR="$1" "$source_dir/scripts/install-deps" "${@:2}" >"$work/out" 2>&1; }

fail() { echo "FAIL: $*" >&2; cat "$work/out" >&2; [[ -f $work/calls ]] && cat "$work/calls" >&2; exit 1; }

# A build folder that holds both .debs already.
full=$work/full
mkdir -p "$full/gateway-cache"
: >"$full/gateway-cache/busybox-static_1.0_arm64.deb"
: >"$full/gateway-cache/busybox-static_1.0_armhf.deb"
mkdir -p "$full/gateway-cache/debian11"
: >"$full/gateway-cache/debian11/busybox-static_1.0_amd64.deb"
: >"$full/gateway-cache/debian11/busybox-static_1.0_arm64.deb"
for purpose in build demo test; do
  run "$full" --for "$purpose" || fail "install-deps --for $purpose failed with everything present"
  [[ ! -e $work/calls ]] || fail "install-deps --for $purpose called apt-get or sudo with everything present"
  [[ ! -s $work/out ]] || fail "install-deps --for $purpose printed something with everything present"
done

# Each purpose installs what it needs of the missing packages, and no more:
# neither the build nor the demo needs clang or the emulators of the tests.
export MISSING="clang-16 libclang-rt-16-dev qemu-user qemu-user-static g++-aarch64-linux-gnu"
while read -r purpose installed; do
  rm -f "$work/calls"
  run "$full" --for "$purpose" || fail "install-deps --for $purpose failed"
  got=$(sed -n 's/^apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 //p' "$work/calls")
  [[ $got == "$installed" ]] || fail "install-deps --for $purpose installed \"$got\", not \"$installed\""
  grep -q '^install-deps: installing ' "$work/out" || fail "install-deps --for $purpose did not say what it installs"
  if grep -q 'unsandboxed\|Setting up' "$work/out"; then fail "apt's progress of a successful install was shown"; fi
done <<'PURPOSES'
build g++-aarch64-linux-gnu
demo g++-aarch64-linux-gnu qemu-user-static
test g++-aarch64-linux-gnu qemu-user-static qemu-user clang-16 libclang-rt-16-dev
PURPOSES
# A failed install shows apt's messages and fails.
if FAIL_INSTALL=clang-16 run "$full" --for test; then fail "install-deps succeeded although apt-get install failed"; fi
grep -q 'E: Unable to locate package clang-16' "$work/out" || fail "the failed install's message was not shown"
unset MISSING
rm -f "$work/calls"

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
  grep -Eqx "apt-get( -o APT::Sandbox::User=root)? download -q busybox-static:$arch" "$work/calls" ||
    fail "no download of busybox-static:$arch"
done
# As root apt downloads as root only when told so; otherwise it warns that it does.
if [[ $(id -u) == 0 ]]; then
  if grep '^apt-get .*download' "$work/calls" | grep -vq 'APT::Sandbox::User=root'; then
    fail "a download as root without APT::Sandbox::User=root"
  fi
elif grep -q 'APT::Sandbox::User' "$work/calls"; then
  fail "a download by an ordinary user set apt's sandbox user"
fi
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
echo "install-deps: no-op when complete, installs per purpose quietly, downloads into the build folder, Debian 11 with a private apt state"
