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
# Every page the installed contract links to is installed beside it.
for page in $(grep -o '](docs/[^)#]*' "$prefix/share/quibor/script-contract.md" | cut -c3- | sort -u); do
  test -f "$prefix/share/quibor/$page" || { echo "FAIL: the installed contract links to $page, which is not installed" >&2; exit 1; }
done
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

# The consumer project, copied so that its tree can be changed: the default
# OUTPUT and a tree made by the build (DEPENDS), with Ninja for every target
# and with Make for the build host.
cp -r "$source_dir/tests/consumer" "$work/consumer"
chmod -R u+w "$work/consumer"  # the checkout may be read-only
payload_file() {  # the content of a member of a package's payload
  "$prefix/bin/quibor-inspect" --payload "$1" | xz -dc | tar -xOf - "$2"
}
configure_consumer() {  # BUILD_DIR GENERATOR TARGET
  cmake -S "$work/consumer" -B "$1" -G "$2" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_TARGET="$3" >/dev/null
  cmake --build "$1" >/dev/null
  check_inspected "$1/gateway-upgrade.run" "$(machine_of "$3")"
  check_inspected "$1/generated-upgrade.run" "$(machine_of "$3")"
  "$prefix/bin/quibor-inspect" --list "$1/gateway-upgrade.run" >"$work/listing"
  grep -q ' quibor_app/bin/gw -> gateway$' "$work/listing"
  [[ $(payload_file "$1/generated-upgrade.run" quibor_app/etc/version) == "version=g1" ]]
  echo "the consumer project built $3 packages with quibor_add_package ($2)"
}
for target in "${targets[@]}"; do
  configure_consumer "$work/consumer/build-$target" Ninja "$target"
done
configure_consumer "$work/consumer/build-make" "Unix Makefiles" native

# Each package step runs again when, and only when, one of its inputs changes.
built_again() {  # BUILD_DIR: the packages built by the next build, by name
  cmake --build "$1" | sed -n 's/.*Building quibor package \([^ ]*\) .*/\1/p' | sort | tr '\n' ' '
}
expect_built() {  # WHAT EXPECTED, for both build folders
  local folder got
  for folder in build-native build-make; do
    got=$(built_again "$work/consumer/$folder")
    [[ $got == "$2" ]] || { echo "$folder: $1 built \"$got\", not \"$2\"" >&2; exit 1; }
  done
}
expect_built "nothing changed" ""
sleep 1  # a later modification time than the package's, on file systems with one-second times
echo 'version=2' >"$work/consumer/app/etc/version"
expect_built "changing a tree file" "gateway-upgrade "
echo 'extra' >"$work/consumer/app/etc/added"
expect_built "adding a tree file" "gateway-upgrade "
rm "$work/consumer/app/etc/added"
expect_built "removing a tree file" "gateway-upgrade "
echo 'version=g2' >"$work/consumer/generated-version.txt"
expect_built "changing what makes the generated tree" "generated-upgrade "
[[ $(payload_file "$work/consumer/build-make/generated-upgrade.run" quibor_app/etc/version) == "version=g2" ]]
echo 'exit 0' >"$work/consumer/build-info.txt"
expect_built "changing the build information" "gateway-upgrade generated-upgrade "
"$prefix/bin/quibor-inspect" --json "$work/consumer/build-native/gateway-upgrade.run" | python3 -c '
import json, sys
report = json.load(sys.stdin)
assert report["build_info"] == "exit 0\n", report["build_info"]'
echo "the consumer's package steps re-run when an input changes, with Ninja and with Make"
