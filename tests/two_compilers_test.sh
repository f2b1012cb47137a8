#!/usr/bin/env bash
# Two build hosts whose compilers differ write the same packages: quibor-pack
# built by clang++ (a build of only the host tools, in BUILD_DIR/two-compilers)
# and the g++-built one of the build tree, given the same inputs and the same
# prebuilt runners, write the same bytes for every target: the sample, the
# sample signed, and a tree of a few MiB compressed in segments with --jobs.
#
# usage: two_compilers_test.sh BUILD_DIR SOURCE_DIR   (exit 77, skipped: names what is missing)
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
skip() { echo "skipped: $*"; exit 77; }

# The first clang++ of version 16 or later: older ones cannot compile the
# project's use of std::expected with libstdc++ 12.
clang=""
for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  command -v "$candidate" >/dev/null || continue
  version=$("$candidate" -dumpversion 2>/dev/null || echo 0)
  if ((${version%%.*} >= 16)); then
    clang=$(command -v "$candidate")
    break
  fi
done
[[ -n $clang ]] || skip "no clang++ 16 or later (Debian package clang-16)"
[[ -x $build/bin/quibor-pack ]] || { echo "no $build/bin/quibor-pack: build the tree first" >&2; exit 1; }

mkdir -p "$build/test-work"
work=$(mktemp -d "$build/test-work/two-compilers.XXXXXX")
trap 'rm -rf "$work"' EXIT

# libstdc++ 12 offers std::expected only where __cpp_concepts is 202002L,
# which clang 16 does not announce although it implements what <expected> needs.
probe='#include <expected>
std::expected<int, int> f() { return 1; }
int main() { return *f() - 1; }'
flags=""
if ! "$clang" -std=c++2b -x c++ -fsyntax-only - <<<"$probe" 2>/dev/null; then
  flags="-D__cpp_concepts=202002L -Wno-macro-redefined"
  # shellcheck disable=SC2086
  "$clang" -std=c++2b $flags -x c++ -fsyntax-only - <<<"$probe" 2>"$work/probe.err" ||
    skip "$clang cannot use std::expected of this standard library: $(grep -m1 error: "$work/probe.err")"
fi

# Kept between runs, so that a later run only rebuilds what changed.
tools=$build/two-compilers
mkdir -p "$tools"
if ! { cmake -S "$source_dir" -B "$tools" -G Ninja -DQUIBOR_HOST_TOOLS_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_C_COMPILER="${clang/clang++/clang}" -DCMAKE_CXX_FLAGS="$flags" &&
       cmake --build "$tools" --target quibor-pack; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "FAIL: $clang cannot build quibor-pack" >&2
  exit 1
fi
readelf -p .comment "$tools/bin/quibor-pack" | grep -q 'clang version' ||
  { echo "FAIL: $tools/bin/quibor-pack was not built by clang" >&2; exit 1; }
! readelf -p .comment "$build/bin/quibor-pack" | grep -q 'clang version' ||
  skip "the build tree's quibor-pack is built by clang too, so there is no second compiler to compare with"
# The same prebuilt runners: the other tool finds them beside its bin/.
ln -sfn "$build/lib" "$tools/lib"

targets=()
for target in native aarch64 armhf; do
  if [[ -f $build/lib/quibor/$target/quibor-runner ]]; then
    targets+=("$target")
  elif [[ -n ${QUIBOR_REQUIRE_GATEWAY:-} ]]; then
    echo "FAIL: QUIBOR_REQUIRE_GATEWAY is set, but the build has no $target runner" >&2
    exit 1
  else
    echo "no $target runner: not comparing $target packages"
  fi
done

# A few MiB of program bytes and text beside the sample: enough for four
# segments of at least a mebibyte each.
mkdir -p "$work/large"
cp -R "$source_dir/sample/tree/." "$work/large/"
cp "$tools/bin/quibor-pack" "$work/large/lib/"
seq 1 100000 >"$work/large/lib/numbers.txt"
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>"$work/openssl.err" ||
  { cat "$work/openssl.err" >&2; echo "FAIL: openssl cannot make an Ed25519 key" >&2; exit 1; }

cases=(sample signed segmented)
for target in "${targets[@]}"; do
  for case in "${cases[@]}"; do
    tree=$source_dir/sample/tree
    extra=()
    case $case in
      signed) extra=(--sign-key "$work/key.pem") ;;
      segmented) tree=$work/large; extra=(--jobs 4) ;;
    esac
    args=(--tree "$tree" --script "$source_dir/sample/upgrade.sh" --build-info "$source_dir/sample/build-info.txt"
      --target "$target" --json "${extra[@]}")
    for tool in g++:"$build/bin/quibor-pack" clang++:"$tools/bin/quibor-pack"; do
      out=$work/$target-$case-${tool%%:*}
      SOURCE_DATE_EPOCH=1700000000 "${tool#*:}" "${args[@]}" -o "$out" >"$out.json"
    done
    if [[ $case == segmented ]] && ! grep -q '"segments": 4,' "$work/$target-segmented-g++.json"; then
      echo "FAIL: the large tree was not compressed in 4 segments: $(cat "$work/$target-segmented-g++.json")" >&2
      exit 1
    fi
    cmp "$work/$target-$case-g++" "$work/$target-$case-clang++" ||
      { echo "FAIL: the $target $case packages of the two compilers' quibor-pack differ" >&2; exit 1; }
  done
  echo "$target: the same bytes from both compilers' quibor-pack (${cases[*]})"
done
