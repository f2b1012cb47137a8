/*
 * Turns the arguments after the program name into a Command, in one pass over them followed by
 * checks that span several options. Options without a value are handled in the loop itself; those
 * with one are looked up in a table, whose setter parses the text and stores it in Options. The
 * setter helpers take a slot that is already filled as a sign of a repeated option, so no separate
 * record of seen options is kept. The first problem ends the parse with a usage error, and the
 * cross-checks run only once the last argument has been stored.
 */
#include "package/options.h"

#include <functional>

#include "package/xz_encoder.h"

namespace quibor::pack {

// The header declares this extern; without that declaration a const at namespace scope would be
// local to this file.
const std::string_view usage_text =
    "quibor-pack (--tree DIR | --tar FILE) --script FILE --build-info FILE -o FILE [options]\n"
    "  --tree DIR               application tree; its contents become quibor_app/ in the payload\n"
    "  --tar FILE               ready GNU tar archive of quibor_app/, checked against the payload rules\n"
    "  --script FILE            the upgrade script\n"
    "  --build-info FILE        the build-information text, stored unchanged\n"
    "  -o, --output FILE        the package executable to write\n"
    "  --digest HEX             digest value, 64 hex digits (default: SHA-256 of the payload item)\n"
    "  --digest-key HEX         digest key, 16 hex digits (default: fresh random bytes)\n"
    "  --script-key HEX         script key, 16 hex digits (default: fresh random bytes)\n"
    "  --target NAME            native (default) or aarch64\n"
    "  --cxx PATH               the target's C++ compiler driver (default: the one found for the target)\n"
    "  --digest-item TEXT       store TEXT unchanged as the digest item (for building test packages)\n"
    "  --allow-non-utf8-script  accept a script that is not UTF-8\n"
    "  -j, --jobs N             compress the payload in N segments side by side (1 to 64, default 1);\n"
    "                           the bytes depend on N only, the threads are N at most, fewer on fewer\n"
    "                           cores or too little memory; N > 1 makes the payload a little larger\n"
    "  -q, --quiet    --help    --version\n";

namespace {

// One option that takes a value. The setter gets the value text alone and writes into the Options
// it is handed, so the table holds no state of a parse.
struct ValueOption {
    std::string_view name;
    std::string_view alias;  // a short form, or empty
    std::function<std::expected<void, Failure>(Options&, std::string_view)> set;
};

// For slots where an empty value differs from an absent one. An empty text is stored here, which
// lets --digest-item hold an empty item; --tree and --tar are tested for it after the loop.
std::expected<void, Failure> set_once(std::optional<std::string>& slot, std::string_view name,
                                      std::string_view value) {
    if (slot) return std::unexpected(usage_error(std::string(name) + " given more than once"));
    slot = std::string(value);
    return {};
}

// For the required file names, kept as plain strings. Empty means "not given yet" here, so an
// empty value must be refused: it would pass unnoticed as a missing option and defeat the test for
// repeats.
std::expected<void, Failure> set_once(std::string& slot, std::string_view name, std::string_view value) {
    if (!slot.empty()) return std::unexpected(usage_error(std::string(name) + " given more than once"));
    if (value.empty()) return std::unexpected(usage_error(std::string(name) + " needs a non-empty file name"));
    slot = std::string(value);
    return {};
}

// Stores a fixed-length hexadecimal value. The length is enforced by the parser passed in; the
// digit count serves the message only, so the two must agree: 64 digits for the 32 bytes of a
// Digest, 16 for the 8 bytes of a Key.
template <typename T, typename Parse>
std::expected<void, Failure> set_hex(std::optional<T>& slot, std::string_view name, std::string_view value,
                                     Parse parse, int digits) {
    if (slot) return std::unexpected(usage_error(std::string(name) + " given more than once"));
    auto parsed = parse(value);
    if (!parsed)
        return std::unexpected(usage_error(std::string(name) + ": \"" + std::string(value) + "\" is not " +
                                           std::to_string(digits) + " hexadecimal digits"));
    slot = *parsed;
    return {};
}

// The setters pass the long name on, so a repeated -o is reported as --output. The std::function
// members make this table initialized at run time, so parse_command_line must not be called from
// another file's static initializers.
const ValueOption value_options[] = {
    {"--tree", "", [](Options& o, std::string_view v) { return set_once(o.tree, "--tree", v); }},
    {"--tar", "", [](Options& o, std::string_view v) { return set_once(o.tar, "--tar", v); }},
    {"--script", "", [](Options& o, std::string_view v) { return set_once(o.script, "--script", v); }},
    {"--build-info", "", [](Options& o, std::string_view v) { return set_once(o.build_info, "--build-info", v); }},
    {"--output", "-o", [](Options& o, std::string_view v) { return set_once(o.output, "--output", v); }},
    {"--digest", "",
     [](Options& o, std::string_view v) { return set_hex(o.digest, "--digest", v, parse_digest, 64); }},
    {"--digest-key", "",
     [](Options& o, std::string_view v) { return set_hex(o.digest_key, "--digest-key", v, parse_key, 16); }},
    {"--script-key", "",
     [](Options& o, std::string_view v) { return set_hex(o.script_key, "--script-key", v, parse_key, 16); }},
    {"--target", "",
     [](Options& o, std::string_view v) -> std::expected<void, Failure> {
         auto target = parse_target(v);
         if (!target)
             return std::unexpected(
                 usage_error("--target: unknown target \"" + std::string(v) + "\" (native or aarch64)"));
         o.target = *target;
         return {};
     }},
    {"--cxx", "", [](Options& o, std::string_view v) { return set_once(o.cxx, "--cxx", v); }},
    {"--digest-item", "", [](Options& o, std::string_view v) { return set_once(o.digest_item, "--digest-item", v); }},
    {"--jobs", "-j",
     [](Options& o, std::string_view v) -> std::expected<void, Failure> {
         if (o.jobs) return std::unexpected(usage_error("--jobs given more than once"));
         unsigned n = 0;
         // Two characters are enough for the largest count, and the limit keeps a long digit
         // string from wrapping around to a valid number. The loop still runs over a rejected
         // text, but its result is then ignored. "12" gives 1, then 1 * 10 + 2 = 12; "08" is
         // accepted as 8.
         bool digits = !v.empty() && v.size() <= 2;
         for (char c : v) {
             digits = digits && c >= '0' && c <= '9';
             n = n * 10 + static_cast<unsigned>(c - '0');
         }
         if (!digits || n < 1 || n > max_jobs)
             return std::unexpected(usage_error("--jobs: \"" + std::string(v) + "\" is not a number from 1 to " +
                                                std::to_string(max_jobs)));
         o.jobs = n;
         return {};
     }},
};

}  // namespace

std::expected<Command, Failure> parse_command_line(std::span<const std::string_view> args) {
    Command command;
    Options& options = command.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Help and version win at once over whatever follows and drop the options read so far, so
        // they work without the required ones. An error in an earlier argument is still reported
        // first.
        if (arg == "--help") return Command{Action::help, {}};
        if (arg == "--version") return Command{Action::version, {}};
        if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (arg == "--allow-non-utf8-script") {
            options.allow_non_utf8_script = true;
            continue;
        }
        const ValueOption* match = nullptr;
        // Stays unset unless the argument has the "=" form, so "--cxx=" passes an empty value on
        // instead of taking the next argument.
        std::optional<std::string_view> value;
        for (const ValueOption& option : value_options) {
            // The "=" form needs the sign right after the full name, so "--digest-key=00" doesn't
            // match --digest: the character after that prefix is '-'. Only long names have this
            // form; "-j=4" and "-j4" are unknown options, "-j 4" is right.
            if (arg == option.name || (!option.alias.empty() && arg == option.alias)) {
                match = &option;
            } else if (arg.starts_with(option.name) && arg.size() > option.name.size() &&
                       arg[option.name.size()] == '=') {
                match = &option;
                value = arg.substr(option.name.size() + 1);
            }
            if (match != nullptr) break;
        }
        if (match == nullptr) {
            if (arg.starts_with("-")) return std::unexpected(usage_error("unknown option " + std::string(arg)));
            return std::unexpected(usage_error("unexpected argument " + std::string(arg)));
        }
        if (!value) {
            if (i + 1 == args.size())
                return std::unexpected(usage_error(std::string(arg) + " needs a value"));
            // The next argument is taken whatever it looks like, so "--script --quiet" names a
            // script file "--quiet". The increment keeps the loop from reading it again as an
            // option.
            value = args[++i];
        }
        if (auto set = match->set(options, *value); !set) return std::unexpected(set.error());
    }

    if (options.tree && options.tar) return std::unexpected(usage_error("give either --tree or --tar, not both"));
    if (!options.tree && !options.tar) return std::unexpected(usage_error("missing --tree DIR or --tar FILE"));
    if (options.script.empty()) return std::unexpected(usage_error("missing --script FILE"));
    if (options.build_info.empty()) return std::unexpected(usage_error("missing --build-info FILE"));
    if (options.output.empty()) return std::unexpected(usage_error("missing -o FILE"));
    // Both would determine the digest item, one from a value to scramble and one as finished text.
    if (options.digest && options.digest_item)
        return std::unexpected(usage_error("give either --digest or --digest-item, not both"));
    if ((options.tree && options.tree->empty()) || (options.tar && options.tar->empty()))
        return std::unexpected(usage_error("--tree and --tar need a non-empty name"));
    return command;
}

}  // namespace quibor::pack
