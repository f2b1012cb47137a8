// The command line of the host tools, GNU style (getopt_long): -oFILE,
// --name=value, unambiguous prefixes of long names, -- ending the options,
// -h/--help and -V/--version. Each tool describes its options in a table of
// rows; every option may be given once. Failures are usage errors.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/failure.h"

namespace quibor::pack {

// One row per option: everything the parser and --help need to know of it.
// A new option is one more row (and a field in the tool's Options).
template <typename Options>
struct OptionRow {
    const char* name;        // the long name, without "--"
    char short_name;         // or 0
    const char* value_name;  // nullptr for a flag
    const char* help;
    std::function<std::expected<void, Failure>(Options&, std::string_view)> set;  // a flag's value is empty
    bool repeatable = false;  // given more than once, each value goes to `set` in order
};

// A row without its setter.
struct OptionName {
    const char* name;
    char short_name;
    const char* value_name;
    const char* help;
    bool repeatable;
};

struct ParsedLine {
    bool help = false;     // -h or --help came first: nothing else was looked at after it
    bool version = false;  // the same for -V or --version
    std::vector<std::string> operands;  // the arguments that are no options, in order
};

// Hands each option to `take` (its row and value) in the order given.
[[nodiscard]] std::expected<ParsedLine, Failure> parse_option_rows(
    std::string_view program, std::span<const OptionName> rows, std::span<const std::string_view> args,
    const std::function<std::expected<void, Failure>(std::size_t, std::string_view)>& take);

// The "Options:" lines of --help: a row's names and value in one column, its
// help beside them, and -h and -V last.
std::string option_help(std::span<const OptionName> rows);

template <typename Options>
std::vector<OptionName> option_names(std::span<const OptionRow<Options>> table) {
    std::vector<OptionName> names;
    for (const OptionRow<Options>& row : table) names.push_back({row.name, row.short_name, row.value_name, row.help, row.repeatable});
    return names;
}

template <typename Options>
[[nodiscard]] std::expected<ParsedLine, Failure> parse_options(std::string_view program,
                                                               std::span<const OptionRow<Options>> table,
                                                               std::span<const std::string_view> args,
                                                               Options& options) {
    const std::vector<OptionName> names = option_names(table);
    return parse_option_rows(program, names, args, [&](std::size_t row, std::string_view value) {
        return table[row].set(options, value);
    });
}

template <typename Options>
std::string option_help(std::span<const OptionRow<Options>> table) {
    const std::vector<OptionName> names = option_names(table);
    return option_help(std::span<const OptionName>(names));
}

}  // namespace quibor::pack
