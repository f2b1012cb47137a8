// --exec: running a verified package so that the bytes that run are the
// bytes that were verified.
//
// The package is checked and run through one descriptor, and the kernel
// loads it from that descriptor (/proc/self/fd/N), so a file renamed over
// the path after the check doesn't run. The package itself keeps using its
// path afterwards (the upgrade script runs it again to dump the payload, and
// it removes itself), so the path must keep naming the verified file: only a
// file that nobody else can change, in folders where nobody else can
// replace it, is run.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "verify/package_file.h"

namespace quibor::verify {

// Why the package at `path`, open as `file`, could be changed by someone
// other than the caller (or root) before or while it runs; nothing when it
// can't. Also takes a read lease on the file, so that nobody can open it
// for writing until it runs (see the definition).
std::optional<std::string> unsafe_to_run(std::string_view path, const PackageFile& file);

// After the check: why the file open as `file` may no longer hold what was
// checked (its status changed, or the path names another file); nothing
// when it is unchanged.
std::optional<std::string> changed_since_opened(std::string_view path, const PackageFile& file);

// Replaces this process with the package open as `file`, with argument 0
// `path`, the arguments `args` and the environment `environment` (this
// process's, unchanged). Returns only when that failed, with the reason.
std::string run_package(std::string_view path, const PackageFile& file, std::span<char* const> args,
                        char* const* environment);

}  // namespace quibor::verify
