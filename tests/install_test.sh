#!/usr/bin/env bash
# An installed quibor-pack builds packages for every target it was installed with,
# from nothing but what the install put under the prefix.
set -euo pipefail
build=$1
source_dir=$2
mkdir -p "$build/test-work"
work=$(mktemp -d "$build/test-work/install.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/quibor-pack"

targets=(native)
for cross in aarch64 armhf; do
  [[ -f "$work/prefix/lib/quibor/$cross/libquibor_runner.a" ]] && targets+=("$cross")
done
for target in "${targets[@]}"; do
  "$work/prefix/bin/quibor-pack" -q --tree "$source_dir/package/sample/tree" \
    --script "$source_dir/package/sample/upgrade.sh" --build-info "$source_dir/package/sample/build-info.txt" \
    --target "$target" -o "$work/package-$target"
  needed=$(readelf -d "$work/package-$target" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux' | tr '\n' ' ')
  if [[ $needed != "libc.so.6 " ]]; then
    echo "package for $target needs: $needed" >&2
    exit 1
  fi
  echo "installed quibor-pack built a $target package"
done
