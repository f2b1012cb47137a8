// Trees compared by content in the gateway tests.
#pragma once

#include <map>
#include <set>
#include <string>

#include "support/process.h"

namespace quibor::testing {

// Every entry below `top` with its type, permissions and content (as a hash),
// for comparing installed trees with their sources; empty when `top` is no
// folder. `as_packed` gives the modes that quibor-pack stores (no group or
// other write bits, folders writable by their owner), which is what an
// installation from a checkout of any umask, or a read-only one, has.
std::map<std::string, std::string> listing(const fs::path& top, bool as_packed = false);

// The listing of `top` with `files` (paths below it and their contents)
// written over it as files 0644, in folders 0755 where missing, and without
// `removed`: a tree as an installation changes it. The tree itself is not
// touched.
std::map<std::string, std::string> listing_with(const fs::path& top, const std::map<std::string, std::string>& files,
                                                bool as_packed = false, const std::set<std::string>& removed = {});

// The SHA-256 of a file in hexadecimal, from the machine's sha256sum.
std::string sha256_of(const fs::path& file);

// The names in a folder; empty when it is no folder.
std::set<std::string> names_in(const fs::path& dir);

}  // namespace quibor::testing
