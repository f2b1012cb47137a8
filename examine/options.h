// The command line of quibor-inspect, parsed as quibor-pack's is
// (common/options.h).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/failure.h"

namespace quibor::inspect {

// --help: the usage line, the options (from the option table), the modes and
// the exit statuses.
std::string usage_text();

struct Options {
    bool json = false;     // the report, or with --list each member, as JSON
    bool list = false;     // the payload's members
    bool script = false;   // the descrambled script to standard output
    bool payload = false;  // the payload item to standard output
    bool no_tar = false;   // the .xz container only
    std::vector<std::string> keys;  // --key FILE, in order: public keys the package must be signed by
    std::string package;
};

enum class Action { inspect, help, version };

struct Command {
    Action action = Action::inspect;
    Options options;
};

// The arguments after the program name. Failures are usage errors.
[[nodiscard]] std::expected<Command, pack::Failure> parse_command_line(std::span<const std::string_view> args);

}  // namespace quibor::inspect
