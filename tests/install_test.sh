#!/usr/bin/env bash
# An installed quibor-pack builds packages for every target it was installed with,
# from nothing but what the install put under the prefix; quibor-inspect reads
# them; and a CMake project builds one through find_package(quibor).
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
mkdir -p "$build/test-work"
work=$(mktemp -d "$build/test-work/install.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
test -x "$prefix/bin/quibor-pack"
test -x "$prefix/bin/quibor-inspect"
cmp "$prefix/share/quibor/upgrade.sh" "$source_dir/sample/upgrade.sh"
grep -q '^| program |' "$prefix/share/quibor/script-contract.md"
test -f "$prefix/lib/cmake/quibor/quiborConfig.cmake"

machine_of() {
  case $1 in
    native) uname -m ;;
    *) echo "$1" ;;
  esac
}

# The inspector's JSON: machine, an intact package, a non-zero member count.
check_inspected() {
  local package=$1 machine=$2
  "$prefix/bin/quibor-inspect" --json "$package" >"$work/inspect.json"
  python3 - "$work/inspect.json" "$machine" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
assert report["machine"] == sys.argv[2], report["machine"]
assert report["digest_matches"] and report["payload_format_ok"] and report["problems"] == [], report
assert report["members"] > 0 and report["digest"] == report["payload_sha256"], report
PY
}

targets=(native)
for cross in aarch64 armhf; do
  [[ -f "$prefix/lib/quibor/$cross/quibor-runner" ]] && targets+=("$cross")
done
for target in "${targets[@]}"; do
  "$prefix/bin/quibor-pack" -q --tree "$source_dir/sample/tree" \
    --script "$source_dir/sample/upgrade.sh" --build-info "$source_dir/sample/build-info.txt" \
    --target "$target" -o "$work/package-$target"
  needed=$(readelf -d "$work/package-$target" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux' | tr '\n' ' ')
  if [[ $needed != "libc.so.6 " ]]; then
    echo "package for $target needs: $needed" >&2
    exit 1
  fi
  check_inspected "$work/package-$target" "$(machine_of "$target")"
  echo "installed quibor-pack built a $target package, and quibor-inspect finds it intact"
done

# The consumer project, copied so that its tree can be changed.
cp -r "$source_dir/tests/consumer" "$work/consumer"
chmod -R u+w "$work/consumer"  # the checkout may be read-only
for target in "${targets[@]}"; do
  consumer_build=$work/consumer/build-$target
  cmake -S "$work/consumer" -B "$consumer_build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCONSUMER_TARGET="$target" >/dev/null
  cmake --build "$consumer_build" >/dev/null
  check_inspected "$consumer_build/gateway-upgrade.run" "$(machine_of "$target")"
  "$prefix/bin/quibor-inspect" --list "$consumer_build/gateway-upgrade.run" >"$work/listing"
  grep -q ' quibor_app/bin/gw -> gateway$' "$work/listing"
  echo "the consumer project built a $target package with quibor_add_package"
done

# The package step runs again when, and only when, an input changes.
consumer_build=$work/consumer/build-native
rebuilt() {
  local log
  log=$(cmake --build "$consumer_build")
  [[ $log == *"Building quibor package"* ]]
}
if rebuilt; then echo "the package was built again with nothing changed" >&2; exit 1; fi
sleep 1  # a later modification time than the package's, on file systems with one-second times
echo 'version=2' >"$work/consumer/app/etc/version"
rebuilt || { echo "changing a tree file did not rebuild the package" >&2; exit 1; }
echo 'extra' >"$work/consumer/app/etc/added"
rebuilt || { echo "adding a tree file did not rebuild the package" >&2; exit 1; }
echo 'exit 0' >"$work/consumer/build-info.txt"
rebuilt || { echo "changing the build information did not rebuild the package" >&2; exit 1; }
"$prefix/bin/quibor-inspect" --json "$consumer_build/gateway-upgrade.run" | python3 -c '
import json, sys
report = json.load(sys.stdin)
assert report["build_info"] == "exit 0\n", report["build_info"]'
echo "the consumer's package step re-runs when an input changes"
