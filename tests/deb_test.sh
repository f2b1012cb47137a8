#!/usr/bin/env bash
# The release engineer's route: the .deb of quibor (cpack -G DEB), unpacked
# into a root that holds only it and its declared dependencies (Debian's own
# .debs, fetched with apt-get download), packs the sample for every target,
# unsigned and signed, inside a sandbox whose PATH and /usr/bin hold no
# compiler, assembler or linker. Then the same with Debian's base system (the
# packages of priority required, with what they depend on) unpacked into the
# root as well: still no compiler, assembler or linker. Its packages are byte
# for byte those of the build tree's quibor-pack, which the gateway tests run
# in the roots of each target (and tests/builder/pack_elf_test.cpp lints,
# signed and stripped too).
# Exit 77 (skipped) names what is missing.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
mkdir -p "$build/test-work"
work=$(mktemp -d "$build/test-work/deb.XXXXXX")
# Some base packages hold folders without write permission.
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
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
# No compiler driver, assembler or linker (ld.so is the dynamic loader).
no_toolchain() {
  local found
  found=$(find "$root" \( -path '*/bin/*' -o -path '*/libexec/*' \) \( -name '*g++*' -o -name '*gcc*' -o -name '*clang*' \
    -o -name ld -o -name 'ld.*' -o -name '*-ld' -o -name as -o -name '*-as' -o -name cc1plus \) ! -name ld.so | head -1)
  [[ -z $found ]] || { echo "the root holds a compiler, assembler or linker: $found" >&2; exit 1; }
}
no_toolchain

mkdir -p "$work/in" "$work/out" "$work/ref"
cp -r "$source_dir/sample/tree" "$work/in/tree"
cp "$source_dir/sample/upgrade.sh" "$source_dir/sample/build-info.txt" "$work/in/"
openssl genpkey -algorithm ed25519 -out "$work/in/key.pem" 2>/dev/null || skip "no openssl to make a signing key"
in_root() {
  bwrap --bind "$root" / --proc /proc --dev /dev --tmpfs /tmp --bind "$work/in" /in --bind "$work/out" /out \
    --clearenv --setenv PATH /usr/bin:/bin --setenv SOURCE_DATE_EPOCH 1700000000 --unshare-all --die-with-parent "$@"
}
targets=(native)
for cross in aarch64 armhf; do
  [[ -f "$root/usr/lib/quibor/$cross/quibor-runner" ]] && targets+=("$cross")
done
[[ ${#targets[@]} == 3 || -z ${QUIBOR_REQUIRE_GATEWAY:-} ]] || { echo "the .deb lacks a target: ${targets[*]}" >&2; exit 1; }
# Each target's package, unsigned and signed, packed in the root and by the
# build tree's quibor-pack: the same bytes.
pack_every_target() {
  local target signing name
  for target in "${targets[@]}"; do
    for signing in "" --sign-key; do
      name=package-$target${signing:+-signed}
      in_root /usr/bin/quibor-pack -q --tree /in/tree --script /in/upgrade.sh --build-info /in/build-info.txt \
        --target "$target" ${signing:+--sign-key /in/key.pem} -o "/out/$name"
      in_root /usr/bin/quibor-inspect "/out/$name" >/dev/null
      SOURCE_DATE_EPOCH=1700000000 "$build/bin/quibor-pack" -q --tree "$work/in/tree" --script "$work/in/upgrade.sh" \
        --build-info "$work/in/build-info.txt" --target "$target" ${signing:+--sign-key "$work/in/key.pem"} \
        -o "$work/ref/$name"
      cmp "$work/out/$name" "$work/ref/$name"
      rm "$work/out/$name"
    done
    echo "packed $target in the root $1, unsigned and signed"
  done
}
pack_every_target "of the .deb and its dependencies"

# Then Debian's base system beside them, as on a new build host: the packages
# of priority required and everything they depend on, as apt-get resolves
# them for an empty root (an empty package status). The .debs are kept in the
# build folder for the next run.
cache=$build/deb-test-cache
mkdir -p "$cache" "$work/apt"
: >"$work/apt/status"
apt=(apt-get -q -o "Dir::State::status=$work/apt/status" -o "Dir::Cache=$work/apt" -o Debug::NoLocking=1)
[[ $(id -u) == 0 ]] && apt+=(-o APT::Sandbox::User=root)
arch=$(dpkg --print-architecture)
"${apt[@]}" -s install --no-install-recommends \
  "?and(?priority(required),?or(?architecture($arch),?architecture(all)))" $names >"$work/base.plan" 2>&1 ||
  skip "apt-get cannot resolve Debian's base packages here: $(tail -1 "$work/base.plan")"
# "Inst NAME (VERSION ARCHIVE [ARCH])": the .deb apt-get download names NAME_VERSION_ARCH.deb, ':' as %3a.
sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) [^[]*\[\([^]]*\)\]).*/\1 \2 \3/p' "$work/base.plan" >"$work/base.list"
[[ -s $work/base.list ]] || { cat "$work/base.plan" >&2; echo "apt-get planned no base packages" >&2; exit 1; }
files=() missing=()
while read -r name version package_arch; do
  files+=("$cache/${name}_${version//:/%3a}_$package_arch.deb")
  [[ -f ${files[-1]} ]] || missing+=("$name:$package_arch=$version")
done <"$work/base.list"
if ((${#missing[@]})); then
  (cd "$cache" && apt-get download "${apt[@]:1}" "${missing[@]}" >"$work/download.log" 2>&1) ||
    skip "apt-get download of Debian's base packages failed (no network?): $(tail -1 "$work/download.log")"
fi
for file in "${files[@]}"; do dpkg-deb -x "$file" "$root"; done
no_toolchain
pack_every_target "with Debian's base system ($(wc -l <"$work/base.list") packages)"
