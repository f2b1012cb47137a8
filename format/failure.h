// The one error type of the package build: a one-line message and the exit
// status it leads to (2 for a usage error, 1 for everything else).
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace quibor::format {

inline constexpr int usage_status = 2;
inline constexpr int failure_status = 1;

struct Failure {
    int status = failure_status;
    std::string message;  // without the program name and without a line feed
};

inline Failure usage_error(std::string message) { return {usage_status, std::move(message)}; }
inline Failure failure(std::string message) { return {failure_status, std::move(message)}; }
// `what` (paths in it already shown) and the system's text for `error`.
inline Failure os_failure(std::string_view what, int error) {
    return failure(std::string(what) + ": " + std::strerror(error));
}

}  // namespace quibor::format

// quibor-pack and quibor-inspect name the format's types and functions
// unqualified in their own namespace.
namespace quibor::pack {
using namespace quibor::format;
}
