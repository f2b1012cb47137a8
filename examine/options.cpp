/*
 * Turns the arguments of quibor-inspect into a Command and builds its help text, both from the one
 * table of options. parse_command_line passes the table to the shared parser, whose calls to the
 * rows' setters fill the Options. Rules that involve several options are checked only after the
 * whole line is parsed, so the order of the options does not matter. Failures are returned as
 * usage errors for the caller to print.
 */
#include "examine/options.h"

#include "common/options.h"
#include "format/shown_text.h"

namespace quibor::inspect {
namespace {

using InspectOption = pack::OptionRow<Options>;
using Set = decltype(InspectOption::set);

// The setter holds only the member pointer and writes to whichever Options it is handed, so the
// constant table keeps no state between parses.
Set flag(bool Options::*member) {
    return [member](Options& o, std::string_view) -> std::expected<void, pack::Failure> {
        o.*member = true;
        return {};
    };
}

// -h and -V are handled by the parser before any row's setter.
const InspectOption option_table[] = {
    {"json", 0, nullptr, "the report as one JSON object; with --list, one JSON object per member",
     flag(&Options::json)},
    {"list", 0, nullptr, "the payload's members, as tar -tv shows them (times in UTC)", flag(&Options::list)},
    {"script", 0, nullptr, "the descrambled upgrade script, byte for byte, to standard output",
     flag(&Options::script)},
    {"payload", 0, nullptr, "the payload item (.xz) to standard output, as a payload dump writes it",
     flag(&Options::payload)},
    {"no-tar", 0, nullptr, "check only the .xz container, without decompressing the payload",
     flag(&Options::no_tar)},
    {"key", 0, "FILE",
     "a public key (PEM, openssl pkey -pubout; or the raw 32 bytes) the package must be signed by, "
     "repeatable; then --list, --script and --payload write only what it validates",
     [](Options& o, std::string_view file) -> std::expected<void, pack::Failure> {
         // Catches "--key=" here, before an empty name is taken for a file. Only the name is
         // stored; the key is not opened during parsing.
         if (file.empty()) return std::unexpected(pack::usage_error("--key needs a non-empty value"));
         o.keys.emplace_back(file);
         return {};
     },
     true},
};

}  // namespace

// The option lines come from the table, but the text on modes is written by hand and has to be
// kept in step with the checks in parse_command_line.
std::string usage_text() {
    std::string text =
        "Usage: quibor-inspect [options] PACKAGE\n"
        "Reads a package of any target as a file, never running it, and tells what it holds, which build\n"
        "it carries, what its checks found and whether a given key signed it.\n\n";
    text += pack::option_help(std::span<const InspectOption>(option_table));
    text +=
        "\nModes: without --list, --script or --payload, the report: machine, glibc floor, item sizes,\n"
        "build information, digest, payload and signature checks. At most one of --list, --script and --payload;\n"
        "--json goes with the report and --list, --no-tar with the report only.\n"
        "\nExit status:\n"
        "  0    every check passed (with --key: one given key validates the signature); or the item\n"
        "       asked for was written\n"
        "  1    a check failed: damaged, not a quibor package, or no given key validates the signature\n"
        "       (each problem is one line on standard error); or it could not be read to the end\n"
        "  2    usage error\n";
    return text;
}

std::expected<Command, pack::Failure> parse_command_line(std::span<const std::string_view> args) {
    using pack::usage_error;
    Command command;
    auto parsed = pack::parse_options("quibor-inspect", std::span<const InspectOption>(option_table), args,
                                      command.options);
    if (!parsed) return std::unexpected(parsed.error());
    // Comes before the operand count, so --help and --version work without a PACKAGE. A fresh
    // Command drops any options set earlier on the line.
    if (parsed->help) return Command{Action::help, {}};
    if (parsed->version) return Command{Action::version, {}};
    if (parsed->operands.size() != 1)
        return std::unexpected(
            usage_error(parsed->operands.empty() ? "missing the PACKAGE to inspect" : "give exactly one PACKAGE"));
    Options& options = command.options;
    options.package = parsed->operands.front();
    // Each flag counts as 0 or 1: --list with --script makes 2 and is refused, while a sum of 0
    // means the report.
    if (int(options.list) + int(options.script) + int(options.payload) > 1)
        return std::unexpected(usage_error("give at most one of --list, --script and --payload"));
    if (options.json && (options.script || options.payload))
        return std::unexpected(usage_error("--json goes with the report or --list only"));
    // Listing needs the decompressed archive, and --script and --payload copy an item out, so
    // --no-tar fits none of them; --no-tar --json passes.
    if (options.no_tar && (options.list || options.script || options.payload))
        return std::unexpected(usage_error("--no-tar goes with the report or --json only"));
    return command;
}

}  // namespace quibor::inspect
