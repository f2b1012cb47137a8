#include "common/options.h"

#include <getopt.h>

#include <algorithm>

#include "format/shown_text.h"

namespace quibor::pack {
namespace {

constexpr int help_code = 'h';
constexpr int version_code = 'V';
// getopt_long's value for row i of the table when it has no short name.
constexpr int first_long_code = 0x100;

std::string option_label(const OptionName& entry) {
    std::string label = entry.short_name != 0 ? std::string("-") + entry.short_name + ", " : std::string("    ");
    label += "--" + std::string(entry.name);
    if (entry.value_name != nullptr) label += " " + std::string(entry.value_name);
    return label;
}

// The name an unknown or malformed argument is shown by: up to any '='.
std::string argument_name(std::string_view arg) {
    if (arg.starts_with("--")) arg = arg.substr(0, arg.find('='));
    return shown_text(arg);
}

}  // namespace

std::string option_help(std::span<const OptionName> rows) {
    std::string text = "Options:\n";
    auto add = [&](std::string label, std::string_view help) {
        label = "  " + label;
        label.resize(std::max<std::size_t>(label.size() + 2, 33), ' ');
        text += label + std::string(help) + "\n";
    };
    for (const OptionName& entry : rows) add(option_label(entry), entry.help);
    add("-h, --help", "print this text and exit");
    add("-V, --version", "print the version and exit");
    return text;
}

std::expected<ParsedLine, Failure> parse_option_rows(
    std::string_view program, std::span<const OptionName> rows, std::span<const std::string_view> args,
    const std::function<std::expected<void, Failure>(std::size_t, std::string_view)>& take) {
    const std::size_t count = rows.size();
    std::string short_options = ":hV";  // ':' first: a missing value is reported as ':'
    std::vector<option> long_options;
    auto code_of = [&](std::size_t row) {
        return rows[row].short_name != 0 ? rows[row].short_name : first_long_code + static_cast<int>(row);
    };
    for (std::size_t row = 0; row < count; ++row) {
        const OptionName& entry = rows[row];
        bool value = entry.value_name != nullptr;
        long_options.push_back({entry.name, value ? required_argument : no_argument, nullptr, code_of(row)});
        if (entry.short_name != 0) short_options += std::string(1, entry.short_name) + (value ? ":" : "");
    }
    long_options.push_back({"help", no_argument, nullptr, help_code});
    long_options.push_back({"version", no_argument, nullptr, version_code});
    long_options.push_back({nullptr, 0, nullptr, 0});

    std::vector<std::string> storage = {std::string(program)};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    ParsedLine parsed;
    std::vector<bool> given(count, false);
    opterr = 0;
    optind = 0;  // a full re-initialisation, so that the parser can run more than once
    int argc = static_cast<int>(argv.size() - 1);
    for (;;) {
        int long_index = -1;
        int code = ::getopt_long(argc, argv.data(), short_options.c_str(), long_options.data(), &long_index);
        if (code == -1) break;
        // The argument just read, as it was given.
        std::string_view current = optind - 1 < argc ? std::string_view(argv[optind - 1]) : std::string_view();
        if (code == help_code) return ParsedLine{.help = true, .version = false, .operands = {}};
        if (code == version_code) return ParsedLine{.help = false, .version = true, .operands = {}};
        if (code == '?') {
            // optopt: 0 for an unknown or ambiguous long name; a known option's
            // code when a flag was given a value; else an unknown letter.
            std::size_t known = 0;
            while (known < count && code_of(known) != optopt) ++known;
            if (optopt == 0) {
                std::string name = argument_name(current);
                std::string candidates;
                for (const option& o : long_options)
                    if (o.name != nullptr && std::string_view(o.name).starts_with(std::string_view(name).substr(2)))
                        candidates += (candidates.empty() ? "--" : ", --") + std::string(o.name);
                if (candidates.find(',') != std::string::npos)
                    return std::unexpected(usage_error("ambiguous option " + name + " (" + candidates + ")"));
                return std::unexpected(usage_error("unknown option " + name));
            }
            if (optopt == help_code || optopt == version_code)
                return std::unexpected(usage_error(argument_name(current) + " takes no value"));
            if (known < count)
                return std::unexpected(usage_error("--" + std::string(rows[known].name) + " takes no value"));
            return std::unexpected(
                usage_error("unknown option -" + shown_text(std::string(1, static_cast<char>(optopt)))));
        }
        if (code == ':') {
            std::string name = optopt != 0 && !current.starts_with("--") ? "-" + std::string(1, char(optopt))
                                                                         : argument_name(current);
            return std::unexpected(usage_error(name + " needs a value"));
        }
        std::size_t row = 0;
        while (row < count && code_of(row) != code) ++row;
        if (row == count) return std::unexpected(usage_error("unknown option " + argument_name(current)));
        if (given[row] && !rows[row].repeatable) return std::unexpected(usage_error("--" + std::string(rows[row].name) + " given more than once"));
        given[row] = true;
        std::string_view value = rows[row].value_name != nullptr && optarg != nullptr ? optarg : "";
        if (auto set = take(row, value); !set) return std::unexpected(set.error());
    }
    for (int i = optind; i < argc; ++i) parsed.operands.emplace_back(argv[i]);
    return parsed;
}

}  // namespace quibor::pack
