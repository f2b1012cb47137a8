/*
 * Pins down how the builder's command line is read: the defaults, the accepted spellings, the
 * conflicts and the wording of the errors. Most tests start from a smallest complete command line
 * and append the arguments under test, so that a refusal comes from those arguments and not from a
 * missing option. Accepted lines are checked through the fields of the resulting options, refused
 * ones through the usage status and the message. The target table and the range of the job count
 * have tests of their own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "builder/options/options.h"

namespace quibor::pack {
namespace {

// Taking a vector lets the tests write the arguments as a braced list. The program's name is not
// among them: the first element is already an argument.
std::expected<Command, Failure> parse(std::vector<std::string_view> args) { return parse_command_line(args); }

const std::string zero_digest(64, '0');
// Exactly the options a build cannot do without; dropping one of them gives a "missing" error in
// the usage test below.
const std::vector<std::string_view> minimal = {"--tree", "t", "--script", "s", "--build-info", "b", "-o", "out"};

// The extras go at the end, which the tests rely on: with({"-o"}) leaves -o as the last argument
// without a value, and giving one of the minimal options again makes it a duplicate.
std::vector<std::string_view> with(std::vector<std::string_view> extra) {
    std::vector<std::string_view> args = minimal;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(PackOptions, MinimalCommandLineHasTheDefaults) {
    auto command = parse(minimal);
    ASSERT_TRUE(command) << command.error().message;
    const Options& o = command->options;
    EXPECT_EQ(command->action, Action::build);
    EXPECT_EQ(o.tree, "t");
    EXPECT_FALSE(o.tar);
    EXPECT_EQ(o.script, "s");
    EXPECT_EQ(o.build_info, "b");
    EXPECT_EQ(o.output, "out");
    EXPECT_EQ(o.target, Target::native);
    // These are tested for presence, not content: an option that was not given differs from one
    // given an empty value.
    EXPECT_FALSE(o.digest || o.digest_key || o.script_key || o.cxx || o.digest_item);
    EXPECT_FALSE(o.quiet || o.allow_non_utf8_script);
    EXPECT_FALSE(o.sign_key || o.sign_command || o.sign_public_key);
}

TEST(PackOptions, EveryOptionIsRead) {
    // Mixes the "--name value" and "--name=value" forms, and writes the digest half in lower and
    // half in upper case, as both are accepted.
    auto command = parse({"--tar=p.tar", "--script", "s", "--build-info=b", "--output", "out", "--digest",
                          std::string_view("00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF"),
                          "--digest-key", "0123456789abcdef", "--script-key=fedcba9876543210", "--target", "aarch64",
                          "--cxx", "/opt/cc/bin/g++", "--allow-non-utf8-script", "-q", "--sign-command",
                          "openssl pkeyutl -sign -inkey k.pem -rawin -in /dev/stdin", "--sign-public-key=k.pub"});
    ASSERT_TRUE(command) << command.error().message;
    const Options& o = command->options;
    EXPECT_EQ(o.tar, "p.tar");
    EXPECT_FALSE(o.tree);
    EXPECT_EQ(o.build_info, "b");
    ASSERT_TRUE(o.digest);
    // Two digits make one byte, in the order written: the digest starts 00 11, so byte 1 is 0x11,
    // and its last pair FF is byte 31.
    EXPECT_EQ((*o.digest)[1], 0x11);
    EXPECT_EQ((*o.digest)[31], 0xff);
    EXPECT_EQ(o.digest_key, (Key{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
    EXPECT_EQ(o.script_key, (Key{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}));
    EXPECT_EQ(o.target, Target::aarch64);
    EXPECT_EQ(o.cxx, "/opt/cc/bin/g++");
    EXPECT_TRUE(o.allow_non_utf8_script);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.sign_command, "openssl pkeyutl -sign -inkey k.pem -rawin -in /dev/stdin");
    EXPECT_EQ(o.sign_public_key, "k.pub");
    // Parsed on a line of its own because --sign-key and --sign-command exclude each other.
    EXPECT_EQ(parse(with({"--sign-key", "k.pem"}))->options.sign_key, "k.pem");
}

TEST(PackOptions, DigestItemIsKeptVerbatim) {
    // Unlike --digest, this option takes text that is not hexadecimal or of any other length. The
    // empty string is accepted too and must be stored as a given value, where --cxx= and
    // --sign-key= are refused.
    for (std::string_view text : {"", "ABC", "not hex at all", "0123456789ABCDEF"}) {
        auto command = parse(with({"--digest-item", text}));
        ASSERT_TRUE(command) << command.error().message;
        EXPECT_EQ(command->options.digest_item, text);
    }
}

// Both work alone, although the required options are then missing, and also after a complete
// command line that would otherwise build.
TEST(PackOptions, HelpAndVersionWinOverTheRest) {
    EXPECT_EQ(parse({"--help"})->action, Action::help);
    EXPECT_EQ(parse({"-h"})->action, Action::help);
    EXPECT_EQ(parse(with({"--help"}))->action, Action::help);
    EXPECT_EQ(parse({"--version"})->action, Action::version);
    EXPECT_EQ(parse({"-V"})->action, Action::version);
    EXPECT_EQ(parse(with({"-V"}))->action, Action::version);
}

TEST(PackOptions, GnuForms) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view output;
    };
    // In "-qo out" the flag q is followed by o, which takes the next argument as its value, while
    // "-oout" carries the value in the same argument. A prefix is enough when just one option fits
    // it: --tre can only be --tree, whereas --t fits three and is refused in the usage test.
    const Case cases[] = {
        {{"--tree", "t", "--script", "s", "--build-info", "b", "-oout"}, "out"},
        {{"--tree=t", "--script=s", "--build-info=b", "--output=out"}, "out"},
        {{"--tree", "t", "--script", "s", "--build-info", "b", "-qo", "out"}, "out"},
        {{"--tree", "t", "--script", "s", "--build-info", "b", "-o", "-q"}, "-q"},  // a value may start with '-'
        {{"--tre", "t", "--script", "s", "--build", "b", "--out", "out"}, "out"},  // unambiguous prefixes
        {{"--tree", "t", "--script", "s", "--build-info", "b", "-o", "out", "--"}, "out"},
    };
    for (const Case& c : cases) {
        auto command = parse(c.args);
        ASSERT_TRUE(command) << command.error().message;
        EXPECT_EQ(command->options.output, c.output);
    }
    // After "--" nothing is an option any more.
    auto rest = parse(with({"--", "--quiet"}));
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().message, "unexpected argument --quiet");
    // Here -o and x both come after "--", so the line has stray arguments and no output.
    EXPECT_FALSE(parse({"--tree", "t", "--script", "s", "--build-info", "b", "--", "-o", "x"}));
}

TEST(PackOptions, EveryOptionGivenTwiceIsRefusedTheSameWay) {
    struct Case {
        std::vector<std::string_view> twice;
        std::string_view name;
    };
    // The cases hold views into this string, so it has to outlive them.
    const std::string digest(64, 'a');
    // The options that the minimal line already holds are given once more here, the others twice.
    // Repeating the same value is refused as well, and so is mixing the short and long forms. The
    // --sign-command cases bring --sign-public-key along so that the pair is complete and only the
    // repetition is wrong.
    const Case cases[] = {
        {{"--tree", "u"}, "--tree"},
        {{"--script", "u"}, "--script"},
        {{"--build-info", "u"}, "--build-info"},
        {{"-o", "u"}, "--output"},
        {{"--output=u"}, "--output"},
        {{"--digest", digest, "--digest", digest}, "--digest"},
        {{"--digest-key", "0123456789abcdef", "--digest-key", "0123456789abcdef"}, "--digest-key"},
        {{"--script-key", "0123456789abcdef", "--script-key", "0123456789abcdef"}, "--script-key"},
        {{"--random-keys", "--random-keys"}, "--random-keys"},
        {{"--keep-modes", "--keep-modes"}, "--keep-modes"},
        {{"--keep-file-times", "--keep-file-times"}, "--keep-file-times"},
        {{"--target", "native", "--target", "aarch64"}, "--target"},
        {{"--cxx", "a", "--cxx", "b"}, "--cxx"},
        {{"--digest-item", "a", "--digest-item", "b"}, "--digest-item"},
        {{"--allow-non-utf8-script", "--allow-non-utf8-script"}, "--allow-non-utf8-script"},
        {{"--sign-key", "a", "--sign-key", "b"}, "--sign-key"},
        {{"--sign-command", "a", "--sign-public-key", "k", "--sign-command", "b"}, "--sign-command"},
        {{"--sign-command", "a", "--sign-public-key", "k", "--sign-public-key", "k"}, "--sign-public-key"},
        {{"-q", "--quiet"}, "--quiet"},
    };
    for (const Case& c : cases) {
        auto command = parse(with(c.twice));
        ASSERT_FALSE(command) << c.name;
        EXPECT_EQ(command.error().status, usage_status);
        // The message is compared in full and uses the long name however the option was written:
        // "-o u" is reported as --output.
        EXPECT_EQ(command.error().message, std::string(c.name) + " given more than once");
    }
}

TEST(PackOptions, UsageErrorsNameTheProblem) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view message_part;
    };
    // Each line has one problem where possible, so that the message shows which check fired; the
    // --digest next to --digest-item is a valid one for this reason. An option without a value is
    // named as it was typed, "-o needs a value", while a repeated one gets its long name. "--cxx"
    // with nothing after it and "--cxx=" with an empty value are told apart. The control bytes
    // 0x1b and 0x07 must come back as the visible text \x1b and \x07, so that an argument cannot
    // steer the terminal that shows the error.
    const Case cases[] = {
        {{}, "missing --tree"},
        {{"--script", "s", "--build-info", "b", "-o", "x"}, "missing --tree DIR or --tar FILE"},
        {{"--tree", "t", "--tar", "p", "--script", "s", "--build-info", "b", "-o", "x"}, "either --tree or --tar"},
        {{"--tree", "t", "--build-info", "b", "-o", "x"}, "missing --script"},
        {{"--tree", "t", "--script", "s", "-o", "x"}, "missing --build-info"},
        {{"--tree", "t", "--script", "s", "--build-info", "b"}, "missing -o"},
        {with({"--digest", "abc"}), "--digest: \"abc\" is not 64 hexadecimal digits"},
        {with({"--digest", std::string_view("g000000000000000000000000000000000000000000000000000000000000000")}),
         "is not 64 hexadecimal digits"},
        {with({"--digest-key", "0123"}), "--digest-key: \"0123\" is not 16 hexadecimal digits"},
        {with({"--script-key", "0123456789abcdefff"}), "--script-key"},
        {with({"--script-key", "0123456789abcdeX"}), "is not 16 hexadecimal digits"},
        {with({"--target", "mips"}), "unknown target \"mips\""},
        {with({"--frobnicate"}), "unknown option --frobnicate"},
        {with({"--frobnicate=3"}), "unknown option --frobnicate"},
        {with({"--t", "x"}), "ambiguous option --t (--tree, --tar, --target)"},
        {with({"-x"}), "unknown option -x"},
        {with({"--quiet=yes"}), "--quiet takes no value"},
        {with({"--cxx="}), "--cxx needs a non-empty value"},
        {with({"-o"}), "-o needs a value"},
        {with({"--tree\x1b]0;x\x07"}), "unknown option --tree\\x1b]0;x\\x07"},
        {with({"extra"}), "unexpected argument extra"},
        {with({"--cxx"}), "--cxx needs a value"},
        {with({"-o", "again"}), "--output given more than once"},
        {with({"--digest-item", "x", "--digest", zero_digest}),
         "either --digest or --digest-item"},
        {with({"--sign-key", "k", "--sign-command", "c", "--sign-public-key", "p"}),
         "either --sign-key or --sign-command, not both"},
        {with({"--sign-command", "c"}), "--sign-command needs --sign-public-key FILE"},
        {with({"--sign-key", "k", "--sign-public-key", "p"}), "--sign-public-key goes with --sign-command"},
        {with({"--sign-key="}), "--sign-key needs a non-empty value"},
        {{"--tar", "a.tar", "--keep-file-times", "--script", "s", "--build-info", "b", "-o", "x"},
         "--keep-file-times goes with --tree"},
    };
    for (const Case& c : cases) {
        auto command = parse(c.args);
        ASSERT_FALSE(command) << c.message_part;
        EXPECT_EQ(command.error().status, usage_status) << c.message_part;
        // Only a part is compared, so the rest of the wording may change without breaking the
        // test.
        EXPECT_NE(command.error().message.find(c.message_part), std::string::npos)
            << "got: " << command.error().message;
        // An error has to stay on a single line, whatever the arguments hold.
        EXPECT_EQ(command.error().message.find('\n'), std::string::npos);
    }
}

TEST(PackTargets, NamesMachinesAndFloors) {
    struct Case {
        std::string_view name;
        Target target;
        std::string_view machine;
        std::string_view floor;
    };
    // "native" and "x86_64" must give the same value, so the first case holds only on an x86-64
    // build host. Its machine name is then "x86_64" too, not "native".
    const Case cases[] = {
        {"native", Target::x86_64, "x86_64", "2.2.5"},  // the build host
        {"x86_64", Target::x86_64, "x86_64", "2.2.5"},
        {"aarch64", Target::aarch64, "aarch64", "2.17"},
        {"armhf", Target::armhf, "armhf", "2.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT rather than EXPECT, because a name that does not parse makes the checks after it
        // pointless.
        ASSERT_EQ(parse_target(c.name), c.target);
        EXPECT_EQ(target_name(c.target), c.machine);
        EXPECT_EQ(glibc_floor(c.target), c.floor);
    }
    // Names match exactly: no upper case, no dash for the underscore, and no common aliases such
    // as arm64.
    for (std::string_view unknown : {"", "arm", "arm64", "x86-64", "NATIVE", "i386"}) {
        EXPECT_FALSE(parse_target(unknown)) << unknown;
    }
}

}  // namespace
}  // namespace quibor::pack

namespace quibor::pack {
namespace {

TEST(PackOptions, JobsIsANumberFromOneToTheLimit) {
    // Without the option the count stays unset rather than taking some number, so later code can
    // tell that none was asked for.
    EXPECT_FALSE(parse(minimal)->options.jobs);
    // Both ends of the range, 1 and 64, are accepted; their neighbours 0 and 65 are among the
    // refused values below.
    const std::pair<std::vector<std::string_view>, unsigned> accepted[] = {
        {{"--jobs", "1"}, 1}, {{"-j", "8"}, 8}, {{"--jobs=15"}, 15}, {{"-j", "64"}, 64}};
    for (const auto& [args, jobs] : accepted) {
        auto command = parse(with(args));
        ASSERT_TRUE(command) << command.error().message;
        EXPECT_EQ(command->options.jobs, jobs);
    }
    // Signs and trailing letters are refused, so "+4" and "4x" are not read as 4. The last value
    // does not fit in 32 bits and must give the same range error instead of wrapping. The empty
    // string gets this message too, not the one about a non-empty value.
    for (std::string_view bad : {"0", "65", "-1", "", "4x", "+4", "999999999999"}) {
        auto command = parse(with({"--jobs", bad}));
        ASSERT_FALSE(command) << bad;
        EXPECT_EQ(command.error().status, usage_status);
        EXPECT_NE(command.error().message.find("is not a number from 1 to 64"), std::string::npos)
            << command.error().message;
    }
    // -j and --jobs are one option, so using both is a repetition even with equal numbers.
    auto twice = parse(with({"-j", "2", "--jobs", "2"}));
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message.find("--jobs given more than once"), std::string::npos);
}

}  // namespace
}  // namespace quibor::pack
