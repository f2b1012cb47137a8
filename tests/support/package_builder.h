// Building test packages with the quibor-pack of this build tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace quibor::testing {

inline constexpr std::string_view kSampleBuildInfo =
    "#### QUIBOR PACKAGE BUILD INFO START\n"
    "issue=2026-11-25\n"
    "product=ovk\n"
    "build_date=2026-11-25\n"
    "support=[]\n"
    "\n"
    "#### QUIBOR PACKAGE BUILD INFO END\n";

inline constexpr std::string_view kDigestKey = "0123456789abcdef";
inline constexpr std::string_view kScriptKey = "fedcba9876543210";

struct PackageInputs {
    std::string script = "exit 0\n";
    std::string build_info = std::string(kSampleBuildInfo);
    std::optional<fs::path> tree;     // default: a tiny tree
    std::optional<fs::path> tar;      // a ready archive instead of a tree
    std::optional<std::string> digest;       // 64 hex digits
    std::optional<std::string> digest_item;  // stored unchanged
    std::string target = "native";
    std::vector<std::string> extra_args;
};

fs::path quibor_pack();

// Builds the package into `dir`/name and returns its path; fails the test on error.
fs::path build_package(const fs::path& dir, const PackageInputs& inputs, const std::string& name = "package");

// The payload item of a package, as the tool made it (kept beside the package).
std::string payload_of(const fs::path& package);

}  // namespace quibor::testing
