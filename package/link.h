// Linking a package executable: the generated image source with the runner
// library of the target, through the target's C++ compiler driver.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "package/error.h"

namespace quibor::pack {

enum class Target { native, aarch64 };

std::optional<Target> parse_target(std::string_view name);
std::string_view target_name(Target target);

// <own dir>/../lib/quibor/<target>/libquibor_runner.a, which must exist.
[[nodiscard]] std::expected<std::string, Failure> runner_library(Target target);

// g++ or c++ from PATH for the native target, aarch64-linux-gnu-g++ for AArch64.
[[nodiscard]] std::expected<std::string, Failure> default_compiler(Target target);

// Runs `cxx --version` (output discarded), so that a compiler that is missing
// or doesn't run is found before the payload is compressed.
[[nodiscard]] std::expected<void, Failure> check_compiler(const std::string& cxx);

// Whether `bytes` begin like an ELF executable (or PIE) of the target's
// machine; a message naming `what` when not.
[[nodiscard]] std::expected<void, Failure> check_executable(std::string_view bytes, Target target,
                                                            const std::string& what);

// Links a stripped PIE that needs nothing beyond the C library. The
// compiler's own messages go to standard error.
[[nodiscard]] std::expected<void, Failure> link_package(const std::string& cxx, const std::string& image_source,
                                                        const std::string& library, const std::string& output);

}  // namespace quibor::pack
