#!/usr/bin/env bash
# The release engineer's route: the .deb of quibor (cpack -G DEB), unpacked
# into a root that holds only it and the libraries of its declared
# dependencies (Debian's own .debs, fetched with apt-get download), packs the
# sample for every target inside a sandbox whose PATH and /usr/bin hold no
# compiler, assembler or linker. Its packages are byte for byte those of the
# build tree's quibor-pack, which the gateway tests run in the roots of each
# target (and tests/builder/pack_elf_test.cpp lints, signed and stripped too).
# Exit 77 (skipped) names what is missing.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
mkdir -p "$build/test-work"
work=$(mktemp -d "$build/test-work/deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
skip() { echo "skipped: $*"; exit 77; }
command -v bwrap >/dev/null || skip "no bwrap (bubblewrap)"
command -v dpkg-deb >/dev/null || skip "no dpkg-deb"
bwrap --dev-bind / / true 2>/dev/null || skip "bwrap cannot make a sandbox here"

(cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$build"/deb/quibor_*.deb | tail -1)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case $depends in *gcc-aarch64*|*gcc-arm*|*g++*|*binutils*|*cross*) echo "a toolchain among the dependencies" >&2; exit 1 ;; esac

root=$work/root
mkdir -p "$root" "$work/debs"
dpkg-deb -x "$deb" "$root"
# The declared dependencies, as names without their versions.
names=$(echo "$depends" | sed 's/([^)]*)//g; s/,/ /g')
(cd "$work/debs" && apt-get download -q $names >"$work/download.log" 2>&1) ||
  skip "apt-get download of the dependencies failed (no network or apt lists?): $(tail -1 "$work/download.log")"
for d in "$work"/debs/*.deb; do dpkg-deb -x "$d" "$root"; done
found=$(find "$root" \( -path '*/bin/*' -o -path '*/libexec/*' \) \( -name '*g++*' -o -name '*gcc*' -o -name '*clang*' \
  -o -name ld -o -name 'ld.*' -o -name '*-ld' -o -name as -o -name '*-as' -o -name cc1plus \) | head -1)
[[ -z $found ]] || { echo "the root holds a compiler, assembler or linker: $found" >&2; exit 1; }

mkdir -p "$work/in" "$work/out" "$work/ref"
cp -r "$source_dir/sample/tree" "$work/in/tree"
cp "$source_dir/sample/upgrade.sh" "$source_dir/sample/build-info.txt" "$work/in/"
in_root() {
  bwrap --bind "$root" / --proc /proc --dev /dev --tmpfs /tmp --bind "$work/in" /in --bind "$work/out" /out \
    --clearenv --setenv PATH /usr/bin:/bin --setenv SOURCE_DATE_EPOCH 1700000000 --unshare-all --die-with-parent "$@"
}
pack_args=(-q --tree /in/tree --script /in/upgrade.sh --build-info /in/build-info.txt)
targets=(native)
for cross in aarch64 armhf; do
  [[ -f "$root/usr/lib/quibor/$cross/quibor-runner" ]] && targets+=("$cross")
done
[[ ${#targets[@]} == 3 || -z ${QUIBOR_REQUIRE_GATEWAY:-} ]] || { echo "the .deb lacks a target: ${targets[*]}" >&2; exit 1; }
for target in "${targets[@]}"; do
  in_root /usr/bin/quibor-pack "${pack_args[@]}" --target "$target" -o "/out/package-$target"
  in_root /usr/bin/quibor-inspect "/out/package-$target" >/dev/null
  SOURCE_DATE_EPOCH=1700000000 "$build/bin/quibor-pack" -q --tree "$work/in/tree" --script "$work/in/upgrade.sh" \
    --build-info "$work/in/build-info.txt" --target "$target" -o "$work/ref/package-$target"
  cmp "$work/out/package-$target" "$work/ref/package-$target"
  echo "packed $target in the root: $(stat -c %s "$work/out/package-$target") bytes"
done
