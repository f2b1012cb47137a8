// The command line of quibor-pack.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "package/error.h"
#include "package/link.h"
#include "package/scramble.h"

namespace quibor::pack {

extern const std::string_view usage_text;

struct Options {
    std::optional<std::string> tree;  // exactly one of tree and tar
    std::optional<std::string> tar;
    std::string script;
    std::string build_info;
    std::string output;
    std::optional<Digest> digest;
    std::optional<Key> digest_key;
    std::optional<Key> script_key;
    Target target = Target::native;
    std::optional<std::string> cxx;
    std::optional<std::string> digest_item;
    std::optional<unsigned> jobs;  // segments compressed side by side; 1 when not given
    bool allow_non_utf8_script = false;
    bool quiet = false;
};

enum class Action { build, help, version };

struct Command {
    Action action = Action::build;
    Options options;
};

// The arguments after the program name. Failures are usage errors.
[[nodiscard]] std::expected<Command, Failure> parse_command_line(std::span<const std::string_view> args);

}  // namespace quibor::pack
