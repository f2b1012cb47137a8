// Names the runner shares with upgrade scripts.
#pragma once

#include <string_view>

namespace quibor::runner {

inline constexpr std::string_view kDigestVariable = "FW_SHA256SUM";
inline constexpr std::string_view kDumpVariable = "FWQBX_DUMPOUT";
// The one value of kDumpVariable that entry() accepts; any other text ends the run with status 2.
inline constexpr std::string_view kDumpToStdout = "STDOUT";
inline constexpr std::string_view kExecutableVariable = "FWQBX_ELFILE";
inline constexpr std::string_view kScriptPath = "/tmp/quibor_upgrade.sh";
inline constexpr std::string_view kShell = "/bin/sh";
// The upper case matters: run_upgrade() removes this path after the script has ended, and it must
// not name the /dev/null device.
inline constexpr std::string_view kNullArgument = "/dev/NULL";
inline constexpr std::string_view kQueryOption = "-i";
inline constexpr std::string_view kCheckOption = "-n";

}  // namespace quibor::runner
