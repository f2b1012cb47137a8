// The command line of quibor-pack.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format/failure.h"
#include "builder/link/link.h"
#include "format/scramble.h"

namespace quibor::pack {

// --help: the usage line, the options (from the option table), the mode rule,
// the environment and the exit statuses.
std::string usage_text();

struct Options {
    std::optional<std::string> tree;  // exactly one of tree and tar
    std::optional<std::string> tar;
    std::string script;
    std::string build_info;
    std::string output;
    std::optional<Digest> digest;
    std::optional<Key> digest_key;
    std::optional<Key> script_key;
    bool random_keys = false;  // keys not given are fresh random bytes instead of derived
    bool keep_modes = false;   // member modes exactly as on disk
    bool keep_file_times = false;  // the files' modification times instead of 0
    Target target = Target::native;
    std::optional<std::string> cxx;
    std::optional<std::string> digest_item;
    std::optional<unsigned> jobs;  // segments compressed side by side; 1 when not given
    std::optional<std::string> sign_key;         // an Ed25519 private key file (PEM)
    std::optional<std::string> sign_command;     // or a command that signs, run by /bin/sh -c
    std::optional<std::string> sign_public_key;  // the command's public key
    bool allow_non_utf8_script = false;
    bool quiet = false;
    bool json = false;  // the summary as one JSON object
};

enum class Action { build, help, version };

struct Command {
    Action action = Action::build;
    Options options;
};

// The arguments after the program name, GNU style (getopt_long): -oFILE,
// --name=value, unambiguous prefixes of long names, -- ending the options.
// Every option may be given once. Failures are usage errors.
[[nodiscard]] std::expected<Command, Failure> parse_command_line(std::span<const std::string_view> args);

}  // namespace quibor::pack
