// The targets, where their prebuilt runners lie, and the --cxx route:
// linking a package executable from the generated image source and the
// runner library of the target, through the target's C++ compiler driver.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "format/failure.h"

namespace quibor::pack {

// The machines packages are built for; `native` is the build host's own.
enum class Target {
    x86_64,
    aarch64,
    armhf,  // 32-bit ARM, EABI, hard-float
#if defined(__x86_64__)
    native = x86_64,
#elif defined(__aarch64__)
    native = aarch64,
#elif defined(__arm__)
    native = armhf,
#else
#error "quibor-pack runs on x86-64, AArch64 or 32-bit ARM"
#endif
};

// native, x86_64, aarch64 or armhf.
std::optional<Target> parse_target(std::string_view name);
// The machine: x86_64, aarch64 or armhf.
std::string_view target_name(Target target);
// The oldest glibc a package for the target loads on: its first release for the machine.
std::string_view glibc_floor(Target target);

// <own dir>/../lib/quibor/<target>/quibor-runner, the runner executable that
// packages are made of (builder/image/placement.h), which must exist; the
// build host's own machine has its runner under "native".
[[nodiscard]] std::expected<std::string, Failure> prebuilt_runner(Target target);

// For --cxx: libquibor_runner.a and item_segment.ld beside the prebuilt runner.
[[nodiscard]] std::expected<std::string, Failure> runner_library(Target target);
[[nodiscard]] std::expected<std::string, Failure> item_segment_script(Target target);

// Runs `cxx --version` (output discarded), so that a compiler that is missing
// or doesn't run is found before the payload is compressed.
[[nodiscard]] std::expected<void, Failure> check_compiler(const std::string& cxx);

// Whether `bytes` begin like an ELF executable (or PIE) of the target's
// machine; a message naming `what` when not.
[[nodiscard]] std::expected<void, Failure> check_executable(std::string_view bytes, Target target,
                                                            const std::string& what);

// The same check of the file at `path`, from its first bytes.
[[nodiscard]] std::expected<void, Failure> check_executable_file(const std::string& path, Target target,
                                                                 const std::string& what);

// Links a stripped PIE that needs nothing beyond the C library, its item
// section placed by `script` as in a prebuilt runner. The compiler's own
// messages go to standard error.
[[nodiscard]] std::expected<void, Failure> link_package(const std::string& cxx, const std::string& image_source,
                                                        const std::string& library, const std::string& script,
                                                        const std::string& output);

}  // namespace quibor::pack
