/*
 * Tests how parse_command_line turns arguments into a Command or a Failure. Most tests start from
 * minimal, the shortest command line that is accepted, and append the options under test through
 * with. Accepted lines are checked field by field in Options, refused ones by their status and a
 * part of their message.
 */
#include <gtest/gtest.h>

#include <vector>

#include "package/options.h"

namespace quibor::pack {
namespace {

// Taking a vector lets the tests pass braced lists. The vector is gone when the call returns, but
// the literals its views point to live as long as the program.
std::expected<Command, Failure> parse(std::vector<std::string_view> args) { return parse_command_line(args); }

const std::string zero_digest(64, '0');
// Holds just the required settings: a payload source, a script, the build info and an output.
// UsageErrorsNameTheProblem leaves them out one at a time.
const std::vector<std::string_view> minimal = {"--tree", "t", "--script", "s", "--build-info", "b", "-o", "out"};

// Works on a copy, so minimal stays the same for the other tests. Because the extras come last,
// repeating a setting such as -o makes a duplicate rather than replacing the first.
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
    // These settings are optional values, and the test is that none of them is set, which differs
    // from being set to an empty value.
    EXPECT_FALSE(o.digest || o.digest_key || o.script_key || o.cxx || o.digest_item);
    EXPECT_FALSE(o.quiet || o.allow_non_utf8_script);
}

TEST(PackOptions, EveryOptionIsRead) {
    // Mixes the forms "--name=value" and "--name value", as well as long and short names. The
    // digest has digits in both cases, which must read alike.
    auto command = parse({"--tar=p.tar", "--script", "s", "--build-info=b", "--output", "out", "--digest",
                          std::string_view("00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF"),
                          "--digest-key", "0123456789abcdef", "--script-key=fedcba9876543210", "--target", "aarch64",
                          "--cxx", "/opt/cc/bin/g++", "--allow-non-utf8-script", "-q"});
    ASSERT_TRUE(command) << command.error().message;
    const Options& o = command->options;
    EXPECT_EQ(o.tar, "p.tar");
    EXPECT_FALSE(o.tree);
    EXPECT_EQ(o.build_info, "b");
    ASSERT_TRUE(o.digest);
    // Two digits make one byte, in the order written: the second pair "11" is byte 1 and the last
    // pair "FF" is byte 31.
    EXPECT_EQ((*o.digest)[1], 0x11);
    EXPECT_EQ((*o.digest)[31], 0xff);
    EXPECT_EQ(o.digest_key, (Key{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
    EXPECT_EQ(o.script_key, (Key{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}));
    EXPECT_EQ(o.target, Target::aarch64);
    EXPECT_EQ(o.cxx, "/opt/cc/bin/g++");
    EXPECT_TRUE(o.allow_non_utf8_script);
    EXPECT_TRUE(o.quiet);
}

// Unlike --digest, this option has no format check: an empty text, an odd number of digits and
// plain words all pass, and the case of letters is kept.
TEST(PackOptions, DigestItemIsKeptVerbatim) {
    for (std::string_view text : {"", "ABC", "not hex at all", "0123456789ABCDEF"}) {
        auto command = parse(with({"--digest-item", text}));
        ASSERT_TRUE(command) << command.error().message;
        EXPECT_EQ(command->options.digest_item, text);
    }
}

TEST(PackOptions, HelpAndVersionWinOverTheRest) {
    // Help is accepted without the required options, and in the next check also when they are all
    // there.
    EXPECT_EQ(parse({"--help"})->action, Action::help);
    EXPECT_EQ(parse(with({"--help"}))->action, Action::help);
    EXPECT_EQ(parse({"--version"})->action, Action::version);
}

// A case passes when its text occurs anywhere in the message, so the table can quote just the part
// that names the problem.
TEST(PackOptions, UsageErrorsNameTheProblem) {
    struct Case {
        std::vector<std::string_view> args;
        std::string_view message_part;
    };
    // With no arguments at all, the payload source is the first thing reported missing. The key
    // cases cover a value that is too short, one that is too long, and one of the right length
    // whose last character is not a hex digit. A repeated -o is reported under its long name,
    // --output.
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
        {with({"extra"}), "unexpected argument extra"},
        {with({"--cxx"}), "--cxx needs a value"},
        {with({"-o", "again"}), "--output given more than once"},
        {with({"--digest-item", "x", "--digest", zero_digest}),
         "either --digest or --digest-item"},
    };
    for (const Case& c : cases) {
        auto command = parse(c.args);
        ASSERT_FALSE(command) << c.message_part;
        EXPECT_EQ(command.error().status, usage_status) << c.message_part;
        EXPECT_NE(command.error().message.find(c.message_part), std::string::npos)
            << "got: " << command.error().message;
        // The message has to fit on one line.
        EXPECT_EQ(command.error().message.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace quibor::pack

namespace quibor::pack {
namespace {

TEST(PackOptions, JobsIsANumberFromOneToTheLimit) {
    // Without the option, jobs stays unset rather than getting a number.
    EXPECT_FALSE(parse(minimal)->options.jobs);
    // Covers both ends of the range, 1 and 64, and the three ways of writing the option.
    const std::pair<std::vector<std::string_view>, unsigned> accepted[] = {
        {{"--jobs", "1"}, 1}, {{"-j", "8"}, 8}, {{"--jobs=15"}, 15}, {{"-j", "64"}, 64}};
    for (const auto& [args, jobs] : accepted) {
        auto command = parse(with(args));
        ASSERT_TRUE(command) << command.error().message;
        EXPECT_EQ(command->options.jobs, jobs);
    }
    // 0 and 65 lie just outside the range. "4x" must not be read as 4, a sign is refused even in
    // "+4", and 999999999999 is too large for a 32-bit unsigned number.
    for (std::string_view bad : {"0", "65", "-1", "", "4x", "+4", "999999999999"}) {
        auto command = parse(with({"--jobs", bad}));
        ASSERT_FALSE(command) << bad;
        EXPECT_EQ(command.error().status, usage_status);
        EXPECT_NE(command.error().message.find("is not a number from 1 to 64"), std::string::npos)
            << command.error().message;
    }
    // The short and long names count as one option, and a repeat is refused even when both values
    // are equal.
    auto twice = parse(with({"-j", "2", "--jobs", "2"}));
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message.find("--jobs given more than once"), std::string::npos);
}

}  // namespace
}  // namespace quibor::pack
