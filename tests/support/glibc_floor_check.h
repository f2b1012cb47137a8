// Reading a program's glibc floor from readelf's output: the versions it
// needs, the libraries it names and the symbols it imports. No glibc older
// than the build host's is at hand, so the floor tests read it from the
// binary (tests/builder/pack_floor_test.cpp, tests/verify/verify_floor_test.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quibor::floor_check {

// Whether `name` lived in libpthread.so.0 before glibc 2.34 (and not in
// libc.so.6 as one of the forwarders it exported): a program needing it
// would fail to load or to run on an older glibc whatever version it names.
bool from_libpthread(const std::string& name);

// "2.17" as {2, 17}.
std::vector<int> version_numbers(std::string_view text);

// The GLIBC_x.y versions named in the version needs of `readelf -V`.
std::vector<std::string> glibc_version_needs(const std::string& readelf_output);

struct DynamicSymbol {
    std::string name;  // without its version
    bool defined;
};
// The symbols of `readelf --dyn-syms`.
std::vector<DynamicSymbol> dynamic_symbols(const std::string& readelf_output);

// The NEEDED libraries of `readelf -d`, in order.
std::vector<std::string> needed_libraries(const std::string& readelf_output);

// Whether QUIBOR_REQUIRE_GATEWAY asks for every target (CI), so that a
// missing cross toolchain or library fails rather than skips.
bool required();

}  // namespace quibor::floor_check
