/*
 * Turns the command line into an Options value and produces the help text, both from one table of
 * options. A table row holds an option's names, its argument, its help line and a setter that
 * checks the value and stores it. parse_command_line passes the table to the shared parser and
 * afterwards checks what no single setter can see: missing options and options that exclude or
 * need one another. The setters therefore judge a value by itself, and what they leave unset is
 * how the later checks recognise an option that wasn't given.
 */
#include "builder/options/options.h"

#include "common/options.h"
#include "format/shown_text.h"

#include "builder/compression/xz_encoder.h"

namespace quibor::pack {
namespace {

using PackOption = OptionRow<Options>;
using Set = decltype(PackOption::set);

// For options that may be absent. Refusing an empty value means that a filled slot holds real
// text, so later code can test just whether the slot is set. On failure the slot keeps its earlier
// content.
std::expected<void, Failure> set_text(std::optional<std::string>& slot, std::string_view name, std::string_view value) {
    if (value.empty()) return std::unexpected(usage_error("--" + std::string(name) + " needs a non-empty value"));
    slot = std::string(value);
    return {};
}

// For options that must be given. Their slots are plain strings in which empty stands for "not
// given", so an empty value has to be refused here; otherwise parse_command_line would report the
// option as missing.
std::expected<void, Failure> set_text(std::string& slot, std::string_view name, std::string_view value) {
    if (value.empty()) return std::unexpected(usage_error("--" + std::string(name) + " needs a non-empty file name"));
    slot = std::string(value);
    return {};
}

// `parse` does the whole check and its result is stored as it comes, which lets digests and keys
// have different types T. `digits` appears only in the message, so it must agree with the length
// that the parse function accepts: 64 is passed with parse_digest, 16 with parse_key.
template <typename T, typename Parse>
std::expected<void, Failure> set_hex(std::optional<T>& slot, std::string_view name, std::string_view value,
                                     Parse parse, int digits) {
    auto parsed = parse(value);
    if (!parsed)
        return std::unexpected(usage_error("--" + std::string(name) + ": \"" + shown_text(value) + "\" is not " +
                                           std::to_string(digits) + " hexadecimal digits"));
    slot = *parsed;
    return {};
}

// Makes a setter for an option without an argument. The member pointer is captured by value, so
// the setter can outlive this call. It can only switch a flag on, so giving the option twice does
// no harm.
Set flag(bool Options::*member) {
    return [member](Options& o, std::string_view) -> std::expected<void, Failure> {
        o.*member = true;
        return {};
    };
}

// -h and -V are handled by the parser before any row's setter.
const PackOption option_table[] = {
    {"tree", 0, "DIR", "application tree; its contents become quibor_app/ in the payload",
     [](Options& o, std::string_view v) { return set_text(o.tree, "tree", v); }},
    {"tar", 0, "FILE", "ready GNU tar archive of quibor_app/, checked against the payload rules",
     [](Options& o, std::string_view v) { return set_text(o.tar, "tar", v); }},
    {"script", 0, "FILE", "the upgrade script",
     [](Options& o, std::string_view v) { return set_text(o.script, "script", v); }},
    {"build-info", 0, "FILE", "the build-information text, stored unchanged",
     [](Options& o, std::string_view v) { return set_text(o.build_info, "build-info", v); }},
    {"output", 'o', "FILE", "the package executable to write (its folder must exist)",
     [](Options& o, std::string_view v) { return set_text(o.output, "output", v); }},
    {"digest", 0, "HEX", "digest value, 64 hex digits (default: SHA-256 of the payload item)",
     [](Options& o, std::string_view v) { return set_hex(o.digest, "digest", v, parse_digest, 64); }},
    {"digest-key", 0, "HEX", "digest key, 16 hex digits (default: derived from the inputs)",
     [](Options& o, std::string_view v) { return set_hex(o.digest_key, "digest-key", v, parse_key, 16); }},
    {"script-key", 0, "HEX", "script key, 16 hex digits (default: derived from the inputs)",
     [](Options& o, std::string_view v) { return set_hex(o.script_key, "script-key", v, parse_key, 16); }},
    {"random-keys", 0, nullptr, "fresh random bytes for the keys not given, instead of derived ones",
     flag(&Options::random_keys)},
    {"keep-modes", 0, nullptr, "store member modes exactly as on disk (see Modes below)", flag(&Options::keep_modes)},
    {"keep-file-times", 0, nullptr, "store the files' modification times, not 0 (see Times below)",
     flag(&Options::keep_file_times)},
    {"target", 0, "NAME", "native (default: this machine), x86_64, aarch64 or armhf",
     [](Options& o, std::string_view v) -> std::expected<void, Failure> {
         // "native" is already resolved to the host's machine here. The names in the message and
         // in the row's help are written out by hand and must follow the names that parse_target
         // knows.
         auto target = parse_target(v);
         if (!target)
             return std::unexpected(
                 usage_error("--target: unknown target \"" + shown_text(v) + "\" (native, x86_64, aarch64 or armhf)"));
         o.target = *target;
         return {};
     }},
    {"cxx", 0, "PATH", "link with this C++ compiler driver instead of using the prebuilt runner",
     [](Options& o, std::string_view v) { return set_text(o.cxx, "cxx", v); }},
    {"digest-item", 0, "TEXT", "store TEXT unchanged as the digest item (for building test packages)",
     [](Options& o, std::string_view v) -> std::expected<void, Failure> {
         // Doesn't go through set_text, because an empty TEXT is allowed: the slot is then set and
         // holds an empty string. Code that asks whether the option was given must test the slot,
         // not its length.
         o.digest_item = std::string(v);
         return {};
     }},
    {"sign-key", 0, "FILE", "sign the package with this Ed25519 private key (PEM; see Signing below)",
     [](Options& o, std::string_view v) { return set_text(o.sign_key, "sign-key", v); }},
    {"sign-command", 0, "CMD", "sign with CMD instead, run by /bin/sh -c (see Signing below)",
     [](Options& o, std::string_view v) { return set_text(o.sign_command, "sign-command", v); }},
    {"sign-public-key", 0, "FILE", "with --sign-command: the public key its signatures must verify with",
     [](Options& o, std::string_view v) { return set_text(o.sign_public_key, "sign-public-key", v); }},
    {"allow-non-utf8-script", 0, nullptr, "accept a script that is not UTF-8", flag(&Options::allow_non_utf8_script)},
    {"jobs", 'j', "N",
     "compress the payload in N segments side by side (1 to 64, default 1; see Jobs below)",
     [](Options& o, std::string_view v) -> std::expected<void, Failure> {
         // Reads at most two decimal digits: "12" makes n 1 and then 12, "08" gives 8, and "007"
         // is refused for its length. The loop also runs over bad or long input, where the
         // unsigned arithmetic may wrap without harm, since n counts only when `digits` is still
         // true. A max_jobs above 99 would need a longer limit here.
         unsigned n = 0;
         bool digits = !v.empty() && v.size() <= 2;
         for (char c : v) {
             digits = digits && c >= '0' && c <= '9';
             n = n * 10 + static_cast<unsigned>(c - '0');
         }
         // `digits` is tested first, so n is looked at only for a proper number; "0" and "00" then
         // fail the lower bound.
         if (!digits || n < 1 || n > max_jobs)
             return std::unexpected(usage_error("--jobs: \"" + shown_text(v) + "\" is not a number from 1 to " +
                                                std::to_string(max_jobs)));
         o.jobs = n;
         return {};
     }},
    {"json", 0, nullptr, "print the build summary as one JSON object", flag(&Options::json)},
    {"quiet", 'q', nullptr, "print no summary and no progress", flag(&Options::quiet)},
};

}  // namespace

// Joins a fixed usage line, the option list and the explanations into one string, which the caller
// prints.
std::string usage_text() {
    std::string text =
        "Usage: quibor-pack (--tree DIR | --tar FILE) --script FILE --build-info FILE -o FILE [options]\n"
        "Builds a package executable from an application tree or a ready tar archive, an upgrade script\n"
        "and a build-information text.\n\n";
    // Built from the table that the parser uses, so a new row shows up in the help without a
    // change here.
    text += option_help(std::span<const PackOption>(option_table));
    // The headings Modes, Times, Signing and Jobs are referred to by name in the table's help
    // lines ("see Jobs below"), so a renamed heading needs its rows changed too. The exit statuses
    // repeat what main returns and must be kept in step with it.
    text +=
        "\nModes: by default a member keeps its owner's permission bits and the setuid, setgid and sticky\n"
        "bits, takes the read and execute bits of group and others from the tree but no write bit\n"
        "(0775 becomes 0755, 0664 becomes 0644, 0600 stays), and a directory is always writable by its\n"
        "owner, so that the umask and a read-only checkout change nothing. --keep-modes stores modes\n"
        "exactly. A --tar archive must already have such modes, unless --keep-modes is given.\n"
        "\nTimes: every member's modification time is 0 (1970-01-01 00:00:00 UTC), so that neither the\n"
        "checkout nor the clock changes the package. --keep-file-times stores the files' own times.\n"
        "\nKeys: unless given, both keys are derived from the payload, the script and the build\n"
        "information (HMAC-SHA256), so the same inputs give the same package. The keys only obscure\n"
        "the items they are stored beside; they are no secret. The summary prints the keys used.\n"
        "\nSigning: --sign-key reads an unencrypted PEM private key of Ed25519 (openssl genpkey\n"
        "-algorithm ed25519); the package file then ends in a signature of all its bytes, which\n"
        "quibor-verify checks on the gateway and quibor-inspect --key on the build host. Signatures\n"
        "are deterministic: the same inputs and key give the same package. --sign-command CMD signs\n"
        "elsewhere: CMD gets the bytes to sign on its standard input (a private file, also named by\n"
        "QUIBOR_SIGN_INPUT) and writes the 64-byte signature to its standard output, e.g.\n"
        "  --sign-command 'openssl pkeyutl -sign -inkey KEY.pem -rawin -in /dev/stdin'\n"
        "Its signature must verify with --sign-public-key FILE, or nothing is published.\n"
        "\nJobs: the package's bytes depend on N only, never on the machine; N > 1 makes the payload a\n"
        "little larger. The threads are N at most, fewer on fewer cores or too little memory.\n"
        "\nEnvironment:\n"
        "  SOURCE_DATE_EPOCH        member times later than this many seconds since 1970 are clamped to it\n"
        "  TMPDIR                   folder for the temporary build folder (default: /tmp)\n"
        "  PATH                     where --cxx and --sign-command find programs named without a '/'\n"
        "\nExit status:\n"
        "  0    the package was written\n"
        "  1    an input was refused, a step failed or memory ran out; no output was written\n"
        "  2    usage error\n"
        "  128+N  ended by signal N (any that ends a process by default, but faults, SIGABRT and\n"
        "         SIGKILL); no output was written\n";
    return text;
}

// Stops at the first problem, so one message is reported per run. The order matters: syntax and
// single values, then help and version, then stray operands, then missing options and
// combinations.
std::expected<Command, Failure> parse_command_line(std::span<const std::string_view> args) {
    Command command;
    // The setters write straight into command.options, so the checks below see the values already
    // converted.
    auto parsed = parse_options("quibor-pack", std::span<const PackOption>(option_table), args, command.options);
    if (!parsed) return std::unexpected(parsed.error());
    // Comes before the checks for required options, so that --help works without --script or -o.
    // The options set so far are dropped, and the caller gets default ones with the action.
    if (parsed->help) return Command{Action::help, {}};
    if (parsed->version) return Command{Action::version, {}};
    if (!parsed->operands.empty())
        return std::unexpected(usage_error("unexpected argument " + shown_text(parsed->operands.front())));

    // Refers to the command that is returned, so the checks and the caller see the same values.
    const Options& options = command.options;
    // After this test and the next, exactly one of tree and tar is set, and code that receives the
    // command can rely on that.
    if (options.tree && options.tar) return std::unexpected(usage_error("give either --tree or --tar, not both"));
    if (!options.tree && !options.tar) return std::unexpected(usage_error("missing --tree DIR or --tar FILE"));
    // Script, build information and output have no default. An empty string means the option
    // wasn't given, as set_text refuses empty values.
    if (options.script.empty()) return std::unexpected(usage_error("missing --script FILE"));
    if (options.build_info.empty()) return std::unexpected(usage_error("missing --build-info FILE"));
    if (options.output.empty()) return std::unexpected(usage_error("missing -o FILE"));
    if (options.tar && options.keep_file_times)
        return std::unexpected(usage_error("--keep-file-times goes with --tree: a --tar archive is stored as it is"));
    // --digest supplies the digest value, while --digest-item replaces the whole item, so with
    // both there would be two sources for one thing. An empty --digest-item counts as given here
    // too.
    if (options.digest && options.digest_item)
        return std::unexpected(usage_error("give either --digest or --digest-item, not both"));
    // This and the next two tests leave three cases: no signing, sign_key alone, or sign_command
    // together with sign_public_key. For example, --sign-key with --sign-public-key passes the
    // first two tests and is refused by the third.
    if (options.sign_key && options.sign_command)
        return std::unexpected(usage_error("give either --sign-key or --sign-command, not both"));
    if (options.sign_command && !options.sign_public_key)
        return std::unexpected(
            usage_error("--sign-command needs --sign-public-key FILE, which names the key and checks its signature"));
    if (options.sign_public_key && !options.sign_command)
        return std::unexpected(usage_error(
            "--sign-public-key goes with --sign-command (--sign-key takes the public key from the private key)"));
    return command;
}

}  // namespace quibor::pack
