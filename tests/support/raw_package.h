// Linking a package executable straight from raw image items, for payloads and
// digest items that the package build tool would never make (an empty payload,
// a payload without a line feed, bytes chosen to steer the writer).
#pragma once

#include <string>

#include "support/process.h"

namespace quibor::testing {

struct RawItems {
    std::string digest_item = std::string(64, '0');
    std::string script = "exit 0\n";  // stored with an all-zero script key
    std::string payload;
    std::string build_info = "#### QUIBOR PACKAGE BUILD INFO START\n#### QUIBOR PACKAGE BUILD INFO END\n";
};

// Links the native runner library with these items into dir/name.
fs::path link_raw_package(const fs::path& dir, const RawItems& items, const std::string& name = "raw-package");

}  // namespace quibor::testing
